/*
 * Declares the options to CLI11, parses the arguments into a MapOptions and then applies the rules
 * that span several options. Plain values go straight into the caller's struct during the parse;
 * the two HOST:PORT values, the subscriptions and the subcommand's users file wait in locals and
 * are copied over afterwards. ADDRESS checks the form of an address while parsing, so the later
 * split can rely on it. The defaults are whatever the struct holds on entry, and a refusal can
 * leave it partly changed.
 */
#include "map_options.h"

#include <CLI/CLI.hpp>

#include "gps_version.h"

namespace gps_map {

namespace {

// Splits at the last colon, so that the colons inside a bracketed IPv6 address stay in the host:
// [::1]:8980 gives host ::1 and port 8980. A text with no colon, or with nothing before or after
// the last one, returns false and leaves both outputs untouched. The port is not checked for
// digits here.
bool split_host_port(const std::string &a, std::string *host, std::string *port)
{
    size_t colon = a.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == a.size()) {
        return false;
    }
    *host = a.substr(0, colon);
    if (host->size() > 2 && host->front() == '[' && host->back() == ']') {
        *host = host->substr(1, host->size() - 2);
    }
    *port = a.substr(colon + 1);
    return true;
}

// CLI11 takes an empty string from a validator as success and other text as the reason for
// refusing. The empty description keeps the help to the option's own type name, as CLI11 would
// append a description to it.
const auto ADDRESS = CLI::Validator(
    [](std::string &a) {
        std::string h, p;
        if (!split_host_port(a, &h, &p)) {
            return std::string("not HOST:PORT");
        }
        // The order matters: std::stol runs only on one to five digits, because split_host_port
        // has refused an empty port and the first two tests stop the rest. So it cannot throw, and
        // 99999 is the largest value it meets; 65535 passes, 65536 does not.
        if (p.find_first_not_of("0123456789") != std::string::npos || p.size() > 5 || std::stol(p) > 65535) {
            return std::string("the port is not a number from 0 to 65535");
        }
        return std::string();
    },
    "");

} // namespace

bool is_loopback(const std::string &host)
{
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

int parse_map_options(int argc, const char *const *argv, MapOptions *o, FILE *out, FILE *err)
{
    CLI::App app{"gps-map: the fleet on a map, served to a browser. It logs in to a host's link as a GPS client, "
                 "subscribes to the devices it is given (or to every recorder of the host's status), and keeps every "
                 "fix it receives with --history.\n"
                 "Standard output: {\"listening\":\"http://ADDR:PORT/\"} once the page is served, then a line per "
                 "change of the link. The log goes to standard error.",
                 "gps-map"};
    app.set_version_flag("-V,--version", gps_version_line("gps-map"));
    std::string connect, listen;
    std::vector<std::string> subscribe;
    auto *connect_opt = app.add_option("--connect", connect, "the host's link address (default: the one of the host's status with "
                                         "--ctl-socket, else 127.0.0.1:8900)")
        ->check(ADDRESS)
        ->type_name("HOST:PORT");
    app.add_option("--id", o->link.id, "the server's local id, named by the login (default: the status's, else GPS-HOST)")
        ->type_name("ID");
    // Each occurrence takes one argument, cut at its commas, and the results add up: --subscribe
    // 1,2 --subscribe 3 gives 1, 2 and 3. Without allow_extra_args(false) a list option would also
    // take plain arguments that follow it.
    auto *subscribe_opt = app.add_option("--subscribe", subscribe, "devices to show, ID[,ID...] (repeatable)")
        ->delimiter(',')
        ->allow_extra_args(false)
        ->type_name("ID[,ID...]");
    auto *ctl_opt = app.add_option("--ctl-socket", o->link.ctl_socket,
                   "the host's control socket: every recorder its status lists is subscribed to")
        ->type_name("PATH");
    app.add_option("--listen", listen,
                   "where the page is served (default 127.0.0.1:8980; port 0 picks one); beyond loopback only with "
                   "--tls-cert, --tls-key and --users")
        ->check(ADDRESS)
        ->type_name("HOST:PORT");
    // capture_default_str copies the value the field has at this moment into the help, so the
    // default shown is that of the struct passed in.
    app.add_option("--quiet-after", o->quiet_after, "seconds without a fix after which a device is shown quiet (1 to 86400)")
        ->type_name("S")
        ->check(CLI::Range(1L, 86400L).description(""))
        ->capture_default_str();
    app.add_option("--track", o->track, "fixes per track on the live map, the last one included (1 to 1000)")
        ->type_name("N")
        ->check(CLI::Range(1L, 1000L).description(""))
        ->capture_default_str();
    app.add_option("--max-devices", o->max_devices, "devices kept; events of more are refused (1 to 1000000)")
        ->type_name("N")
        ->check(CLI::Range(1L, 1000000L).description(""))
        ->capture_default_str();
    app.add_option("--max-pages", o->max_pages, "pages watching at once; one more gets 503 (1 to 256)")
        ->type_name("N")
        ->check(CLI::Range(1L, 256L).description(""))
        ->capture_default_str();
    app.add_option("--update-rate", o->update_rate, "batches of changes sent to the pages per second (1 to 20)")
        ->type_name("N")
        ->check(CLI::Range(1L, 20L).description(""))
        ->capture_default_str();
    // CLI11 reports a clash with an excluded option as a ParseError, so --mqtt beside --connect,
    // --subscribe or --ctl-socket is refused in the catch below with no test of its own.
    auto *mqtt = app.add_option("--mqtt", o->mqtt,
                                "the fleet of every server that publishes to this MQTT broker (docs/scale-out.md), "
                                "instead of one host's link")
                     ->type_name("mqtt://[USER[:PASSWORD]@]HOST[:PORT]")
                     ->excludes(connect_opt)
                     ->excludes(subscribe_opt)
                     ->excludes(ctl_opt);
    app.add_option("--mqtt-topic", o->mqtt_topics, "with --mqtt: a topic filter to subscribe to (repeatable; "
                                                   "default gps/#)")
        ->type_name("FILTER")
        ->needs(mqtt);
    app.add_option("--connect-timeout", o->link.connect_timeout,
                   "at the start, seconds to keep trying to reach the control socket and the link (0 to 3600)")
        ->type_name("S")
        ->check(CLI::Range(0.0, 3600.0).description(""))
        ->capture_default_str();
    app.add_option("--assets", o->assets, "the folder of the page's files (default: beside the program, or "
                                          "../share/gps-map/assets from it)")
        ->type_name("DIR");
    app.add_option("--tiles", o->tiles, "a tile server's URL template, e.g. https://tiles.example.org/{z}/{x}/{y}.png: "
                                        "the page may then load images from that server (and from nowhere else)")
        ->type_name("URL-TEMPLATE");
    app.add_option("--tiles-attribution", o->tiles_attribution, "the tiles' attribution, shown on the map")
        ->type_name("TEXT");
    app.add_option("--tiles-max-zoom", o->tiles_max_zoom, "the tile server's highest zoom (0 to 24)")
        ->type_name("N")
        ->check(CLI::Range(0, 24).description(""))
        ->capture_default_str();
    app.add_option("--history", o->history, "keep every position and out-of-range event in SQLite files, one per "
                                            "UTC day: DIR/NAME-YYYY-MM-DD.EXT for FILE DIR/NAME.EXT")
        ->type_name("FILE");
    // No default is captured for the help: the field's 0 stands for keeping every day and lies
    // outside the range that can be typed.
    app.add_option("--keep-days", o->keep_days, "with --history: keep today and the N-1 days before it, remove "
                                                "older day files (default: keep every day)")
        ->check(CLI::Range(1, 100000).description(""))
        ->type_name("N");
    app.add_option("--history-queue", o->history_queue, "events waiting for the history's writer, at most "
                                                        "(beyond: dropped, counted and logged; 1024 to 67108864)")
        ->type_name("N")
        ->check(CLI::Range(size_t{1024}, size_t{1} << 26).description(""))
        ->capture_default_str();
    app.add_option("--tls-cert", o->tls_cert, "the server's certificate chain (PEM): the page is served over HTTPS")
        ->type_name("FILE");
    app.add_option("--tls-key", o->tls_key, "the certificate's private key (PEM)")->type_name("FILE");
    app.add_option("--users", o->users, "a users file (`gps-map passwd` writes it): a login is needed; needs "
                                        "--tls-cert and --tls-key")
        ->type_name("FILE");

    CLI::App *passwd = app.add_subcommand("passwd", "set a user's password in a users file (read from standard input, "
                                                    "or asked twice on a terminal), then exit");
    // A separate string from the map's own --users, since both options are declared at once;
    // required() takes effect only when the subcommand is used.
    std::string passwd_users;
    passwd->add_option("--users", passwd_users, "the users file (created when absent)")->required()->type_name("FILE");
    passwd->add_option("USER", o->passwd_user, "the user's name: letters, digits, '.', '_', '-', '@'")->required();

    // CallForHelp and CallForVersion derive from ParseError, so their handlers have to stand
    // before the general one, which would otherwise catch them.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        std::fputs(app.help().c_str(), out);
        return 0;
    } catch (const CLI::CallForVersion &e) {
        std::fprintf(out, "%s\n", e.what());
        return 0;
    } catch (const CLI::ParseError &e) {
        // The subcommand's own help when it was asked for.
        if (e.get_exit_code() == 0) {
            std::fputs((passwd->parsed() ? passwd->help() : app.help()).c_str(), out);
            return 0;
        }
        std::fprintf(err, "gps-map: %s (see gps-map --help)\n", e.what());
        return USAGE_ERROR;
    }
    auto refuse = [&](const std::string &why) {
        std::fprintf(err, "gps-map: %s (see gps-map --help)\n", why.c_str());
        return USAGE_ERROR;
    };
    // Leaves before the map's checks: a passwd run sets users without any TLS files, which the
    // --users rule further down would refuse.
    if (passwd->parsed()) {
        o->passwd = true;
        o->users = passwd_users;
        return -1;
    }
    if (!connect.empty()) {
        split_host_port(connect, &o->link.host, &o->link.port);
        o->link.connect_given = true;
    }
    // Counted rather than compared, so that a typed value equal to the default still counts as
    // given.
    o->link.id_given = app.count("--id") > 0;
    o->link.subscribe = subscribe;
    if (!listen.empty()) {
        std::string port;
        split_host_port(listen, &o->listen_host, &port);
        // Cannot throw or overflow: ADDRESS let through at most five digits, up to 65535.
        o->listen_port = std::stoi(port);
    }
    // True when either file is named, so the next test can catch a lone one; past it, tls means
    // that both are there.
    const bool tls = !o->tls_cert.empty() || !o->tls_key.empty();
    if (tls && (o->tls_cert.empty() || o->tls_key.empty())) {
        return refuse("--tls-cert and --tls-key go together: give both");
    }
    if (!o->users.empty() && !tls) {
        return refuse("--users needs --tls-cert and --tls-key (the session cookie is only sent over HTTPS)");
    }
    if (!is_loopback(o->listen_host) && (!tls || o->users.empty())) {
        return refuse("--listen " + listen + ": the page is served on loopback only (127.0.0.0/8, ::1, localhost) "
                      "unless --tls-cert, --tls-key and --users are given");
    }
    if (app.count("--keep-days") > 0 && o->history.empty()) {
        return refuse("--keep-days needs --history");
    }
    // The zoom has a default of 19, so its value cannot tell whether it was typed; the count can.
    if ((!o->tiles_attribution.empty() || app.count("--tiles-max-zoom") > 0) && o->tiles.empty()) {
        return refuse("--tiles-attribution and --tiles-max-zoom need --tiles");
    }
    return -1;
}

} // namespace gps_map
