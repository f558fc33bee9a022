/*
 * Turns the program's arguments into WebserverOptions. Most options are bound straight to fields
 * of the struct, whose initial values serve as the defaults. The listen address and the format go
 * into local strings first, because they need converting, and reach the struct only when the parse
 * says the program is to run. The check on the address is what lets the later split and number
 * conversion go without tests of their own.
 */
#include "webserver_options.h"

#include "gps_version.h"

namespace gps_web {

namespace {

// ADDR:PORT with a port from 0 (one picked) to 65535.
std::string check_listen(const std::string &v)
{
    // The last colon separates the port, so an IPv6 host keeps its own: ::1:7000 is host ::1 and
    // port 7000.
    size_t colon = v.rfind(':');
    std::string port = colon == std::string::npos ? "" : v.substr(colon + 1);
    bool digits =
        !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
    // The order matters: stol throws on text that is not a number, so it runs only once digits
    // holds. Five digits cannot overflow a long but can exceed the range, as 70000 does, hence the
    // comparison.
    if (colon == std::string::npos || colon == 0 || !digits || std::stol(port) > 65535) {
        return "is ADDR:PORT (a port from 0 to 65535), not \"" + v + "\"";
    }
    return "";
}

} // namespace

gps_cli::Parsed parse_webserver_args(const std::vector<std::string> &args, WebserverOptions *o)
{
    gps_cli::CommandLine cl(
        "gps-webserver",
        "The GPS web server end of the module's HTTP upload: takes POST requests on the upload path and "
        "prints each "
        "one as a JSON line: "
        "{\"post\":N,\"method\",\"path\",\"content_type\",\"fields\":{...},\"param\":<the "
        "\"param\" field parsed as JSON>}. The first line says where it listens. A port another server "
        "listens on is "
        "refused (status 1). SIGINT or SIGTERM stops it.",
        gps_version_line("gps-webserver"));
    std::string listen, format = "json";
    cl.option("--listen", &listen, "ADDR:PORT", "where to listen (default 127.0.0.1:7000; port 0 picks one)",
              check_listen);
    cl.option("--path", &o->path, "PATH",
              "the upload path (default /GPS/jsp/AddGPSInfo.jsp); other paths get 404 and are printed too");
    cl.option("--status", &o->status, "CODE", "the status of every answer to an upload (default 200)",
              gps_cli::count_in(100, 599));
    cl.option("--format", &format, "json|text",
              "a JSON line per request (the default), or the fixes in words",
              gps_cli::one_of({"json", "text"}));
    cl.flag("--count", &o->count_only,
            "print no request: a line {\"count\":{...}} each second the totals moved and {\"totals\":{...}} "
            "at the "
            "end (posts, fixes, bytes, other); GET /stats answers the totals");
    cl.option("--delay-ms", &o->delay_ms, "MS", "answer each upload after MS milliseconds",
              gps_cli::count_in(0, 3600000));
    cl.flag("--hang", &o->hang, "take each upload and never answer it (until stopped, then 503)");
    cl.option("--threads", &o->threads, "N", "requests served at once (default: cpp-httplib's pool)",
              gps_cli::count_in(1, 1024));
    gps_cli::Parsed p = cl.parse(args);
    if (p.kind == gps_cli::Parsed::Kind::run) {
        // Without --listen the string stays empty, and the host and port already in the struct
        // remain.
        if (!listen.empty()) {
            size_t colon = listen.rfind(':');
            o->host = listen.substr(0, colon);
            o->port = std::stoi(listen.substr(colon + 1));
        }
        // The option admits just two words, so whatever is not text means json.
        o->text = format == "text";
    }
    return p;
}

} // namespace gps_web
