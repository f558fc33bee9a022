/*
 * Turns the argument list into a ClientOptions. Plain values are bound straight to its fields,
 * while the endpoint, the format and the id lists go to local strings first, because they need
 * splitting or translating. That second step runs only when the parse says the program should run;
 * help, version and refused results go back to the caller as they are.
 */
#include "client_options.h"

#include <climits>

#include "client_wire.h"
#include "gps_version.h"

namespace gps_client {

namespace {

// HOST:PORT with a port from 1 to 65535 (the host may be an IPv6 address in brackets).
std::string check_endpoint(const std::string &v)
{
    // The last colon is the separator, so the colons inside a bracketed IPv6 address do not
    // matter: "[::1]:8900" gives the port "8900".
    size_t colon = v.rfind(':');
    std::string port = colon == std::string::npos ? "" : v.substr(colon + 1);
    // At most five digits and nothing else, which keeps std::stol below from throwing on text or
    // on a number too large for it. The order of the tests in the next condition relies on this.
    bool digits =
        !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
    if (colon == std::string::npos || colon == 0 || !digits || std::stol(port) < 1 ||
        std::stol(port) > 65535) {
        return "is HOST:PORT (a port from 1 to 65535), not \"" + v + "\"";
    }
    // An empty string means the value is accepted; other text is the reason for refusing it.
    return "";
}

} // namespace

gps_cli::Parsed parse_client_args(const std::vector<std::string> &args, ClientOptions *o)
{
    gps_cli::CommandLine cl(
        "gps-client",
        "Logs in to a gps-host's links (as a GPS client, a platform link or one device) and prints every "
        "package it "
        "receives as one JSON line: {\"kind\":\"accept\"|\"reject\"|\"send_res\"|\"fix\"|\"event\"|\"ret\"|"
        "\"broadcast\"|..., \"code\", \"seq\", \"size\", \"text\", \"data\"}; \"text\" is the data "
        "attribute's text, "
        "\"data\" the same parsed as JSON.",
        gps_version_line("gps-client"));
    // Left empty when the option is not given, which keeps the default host and port of the
    // options.
    std::string connect;
    std::string format = "json";
    std::vector<std::string> subscribe, unsubscribe;
    cl.option("--connect", &connect, "HOST:PORT", "the host's link address (default 127.0.0.1:8900)",
              check_endpoint);
    // The names allowed here are the ones login_kind knows, so a login that passes never maps to
    // 0.
    cl.option("--login", &o->login, "gps|platform|device",
              "gps: a GPS client of the server (the default; it may subscribe), platform: a platform link "
              "(gets every "
              "fix), device: the data of one device",
              gps_cli::one_of({"gps", "platform", "device"}));
    cl.option("--id", &o->id, "ID",
              "the server's local id (gps, platform), or the device (device) (default GPS-HOST)");
    cl.list("--subscribe", &subscribe, "ID[,ID...]",
            "subscribe to these devices after the login (repeatable)");
    cl.list("--unsubscribe", &unsubscribe, "ID[,ID...]", "then unsubscribe from these (repeatable)");
    cl.flag("--commands", &o->commands,
            "also read commands from standard input: subscribe ID..., unsubscribe ID..., cmd JSON, quit");
    // The range starts at 0, so the default of -1 stays apart as "no limit" and cannot be typed.
    cl.option("--exit-after", &o->exit_after_events, "N", "exit after N position events (or fixes)",
              gps_cli::count_in(0, LONG_MAX));
    cl.option("--stop-reading-after", &o->stop_reading_after, "N",
              "stop reading after N packages but stay connected (tests)", gps_cli::count_in(0, LONG_MAX));
    cl.option("--connect-timeout", &o->connect_timeout, "S",
              "keep trying to connect for S seconds (default 10)", gps_cli::number_in(0, 86400));
    cl.option("--format", &format, "json|text", "one JSON line per package (the default) or a line in words",
              gps_cli::one_of({"json", "text"}));
    cl.option(
        "--rcvbuf", &o->rcvbuf, "BYTES",
        "the socket's receive buffer (tests: a peer that stops reading then fills the host's queue sooner)",
        gps_cli::count_in(0, INT_MAX));
    gps_cli::Parsed p = cl.parse(args);
    if (p.kind != gps_cli::Parsed::Kind::run) {
        return p;
    }
    if (!connect.empty()) {
        size_t colon = connect.rfind(':');
        o->host = connect.substr(0, colon);
        // The brackets only separate the address from the port, and the resolver wants the bare
        // address: "[::1]" becomes "::1". A host of just "[]" is left alone.
        if (o->host.size() > 2 && o->host.front() == '[' && o->host.back() == ']') {
            o->host = o->host.substr(1, o->host.size() - 2);
        }
        o->port = connect.substr(colon + 1);
    }
    // Each use of the option may carry several ids, and they are joined in the order given: "A,B"
    // then "C" gives A, B, C. Duplicates are kept.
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
