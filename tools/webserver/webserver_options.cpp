#include "webserver_options.h"

#include "gps_version.h"

namespace gps_web {

namespace {

// ADDR:PORT with a port from 0 (one picked) to 65535.
std::string check_listen(const std::string &v)
{
    size_t colon = v.rfind(':');
    std::string port = colon == std::string::npos ? "" : v.substr(colon + 1);
    bool digits = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
    if (colon == std::string::npos || colon == 0 || !digits || std::stol(port) > 65535) {
        return "is ADDR:PORT (a port from 0 to 65535), not \"" + v + "\"";
    }
    return "";
}

} // namespace

gps_cli::Parsed parse_webserver_args(const std::vector<std::string> &args, WebserverOptions *o)
{
    CLI::App app{"The GPS web server end of the module's HTTP upload: takes POST requests on the upload path "
                 "and prints each one as a JSON line: {\"post\":N,\"method\",\"path\",\"content_type\","
                 "\"fields\":{...},\"param\":<the \"param\" field parsed as JSON>}. The first line says where "
                 "it listens. A port another server listens on is refused (status 1). SIGINT or SIGTERM stops it.",
                 "gps-webserver"};
    gps_cli::apply_conventions(app, gps_version_line("gps-webserver"));
    std::string listen, format = "json";
    app.add_option("--listen", listen, "where to listen (default 127.0.0.1:7000; port 0 picks one)")
        ->type_name("ADDR:PORT")
        ->check(CLI::Validator(check_listen, ""));
    app.add_option("--path", o->path,
                   "the upload path (default /GPS/jsp/AddGPSInfo.jsp); other paths get 404 and are printed too")
        ->type_name("PATH");
    app.add_option("--status", o->status, "the status of every answer to an upload (default 200)")
        ->type_name("CODE")
        ->check(gps_cli::count_in(100, 599));
    app.add_option("--format", format, "a JSON line per request (the default), or the fixes in words")
        ->type_name("json|text")
        ->check(gps_cli::one_of({"json", "text"}));
    app.add_flag("--count", o->count_only,
                 "print no request: a line {\"count\":{...}} each second the totals moved and {\"totals\":{...}} "
                 "at the end (posts, fixes, bytes, other); GET /stats answers the totals");
    app.add_option("--delay-ms", o->delay_ms, "answer each upload after MS milliseconds")
        ->type_name("MS")
        ->check(gps_cli::count_in(0, 3600000));
    app.add_flag("--hang", o->hang, "take each upload and never answer it (until stopped, then 503)");
    app.add_option("--threads", o->threads, "requests served at once (default: cpp-httplib's pool)")
        ->type_name("N")
        ->check(gps_cli::count_in(1, 1024));
    gps_cli::Parsed p = gps_cli::parse(app, args);
    if (p.kind == gps_cli::Parsed::Kind::run) {
        if (!listen.empty()) {
            size_t colon = listen.rfind(':');
            o->host = listen.substr(0, colon);
            o->port = std::stoi(listen.substr(colon + 1));
        }
        o->text = format == "text";
    }
    return p;
}

} // namespace gps_web
