#include "client_options.h"

#include <climits>

#include "client_connection.h"
#include "gps_version.h"

namespace gps_client {

namespace {

// HOST:PORT with a port from 1 to 65535 (the host may be an IPv6 address in brackets).
std::string check_endpoint(const std::string &v)
{
    size_t colon = v.rfind(':');
    std::string port = colon == std::string::npos ? "" : v.substr(colon + 1);
    bool digits = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
    if (colon == std::string::npos || colon == 0 || !digits || std::stol(port) < 1 || std::stol(port) > 65535) {
        return "is HOST:PORT (a port from 1 to 65535), not \"" + v + "\"";
    }
    return "";
}

} // namespace

gps_cli::Parsed parse_client_args(const std::vector<std::string> &args, ClientOptions *o)
{
    CLI::App app{"Logs in to a gps-host's links (as a GPS client, a platform link or one device) and prints "
                 "every package it receives as one JSON line: {\"kind\":\"accept\"|\"reject\"|\"send_res\"|"
                 "\"fix\"|\"event\"|\"ret\"|\"broadcast\"|..., \"code\", \"seq\", \"size\", \"text\", \"data\"}; "
                 "\"text\" is the data attribute's text, \"data\" the same parsed as JSON.",
                 "gps-client"};
    gps_cli::apply_conventions(app, gps_version_line("gps-client"));
    std::string connect;
    std::string format = "json";
    std::vector<std::string> subscribe, unsubscribe;
    app.add_option("--connect", connect, "the host's link address (default 127.0.0.1:8900)")
        ->type_name("HOST:PORT")
        ->check(CLI::Validator(check_endpoint, ""));
    app.add_option("--login", o->login,
                   "gps: a GPS client of the server (the default; it may subscribe), platform: a platform "
                   "link (gets every fix), device: the data of one device")
        ->type_name("gps|platform|device")
        ->check(gps_cli::one_of({"gps", "platform", "device"}));
    app.add_option("--id", o->id, "the server's local id (gps, platform), or the device (device) (default GPS-HOST)")
        ->type_name("ID");
    gps_cli::add_list(app, "--subscribe", subscribe, "subscribe to these devices after the login (repeatable)")
        ->type_name("ID[,ID...]");
    gps_cli::add_list(app, "--unsubscribe", unsubscribe, "then unsubscribe from these (repeatable)")
        ->type_name("ID[,ID...]");
    app.add_flag("--commands", o->commands,
                 "also read commands from standard input: subscribe ID..., unsubscribe ID..., cmd JSON, quit");
    app.add_option("--exit-after", o->exit_after_events, "exit after N position events (or fixes)")
        ->type_name("N")
        ->check(gps_cli::count_in(0, LLONG_MAX));
    app.add_option("--stop-reading-after", o->stop_reading_after,
                   "stop reading after N packages but stay connected (tests)")
        ->type_name("N")
        ->check(gps_cli::count_in(0, LLONG_MAX));
    app.add_option("--connect-timeout", o->connect_timeout, "keep trying to connect for S seconds (default 10)")
        ->type_name("S")
        ->check(gps_cli::number_in(0, 86400));
    app.add_option("--format", format, "one JSON line per package (the default) or a line in words")
        ->type_name("json|text")
        ->check(gps_cli::one_of({"json", "text"}));
    app.add_option("--rcvbuf", o->rcvbuf,
                   "the socket's receive buffer (tests: a peer that stops reading then fills the host's queue sooner)")
        ->type_name("BYTES")
        ->check(gps_cli::count_in(0, INT_MAX));
    gps_cli::Parsed p = gps_cli::parse(app, args);
    if (p.kind != gps_cli::Parsed::Kind::run) {
        return p;
    }
    if (!connect.empty()) {
        size_t colon = connect.rfind(':');
        o->host = connect.substr(0, colon);
        if (o->host.size() > 2 && o->host.front() == '[' && o->host.back() == ']') {
            o->host = o->host.substr(1, o->host.size() - 2);
        }
        o->port = connect.substr(colon + 1);
    }
    for (const std::string &list : subscribe) {
        for (std::string &id : split_ids(list)) {
            o->subscribe.push_back(id);
        }
    }
    for (const std::string &list : unsubscribe) {
        for (std::string &id : split_ids(list)) {
            o->unsubscribe.push_back(id);
        }
    }
    o->text = format == "text";
    return p;
}

} // namespace gps_client
