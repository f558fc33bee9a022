// gps-client: connects to a host, logs in as a GPS client (to subscribe to devices), as a
// platform link (every fix) or to one device, and prints every package it receives as one JSON
// line on standard output. Commands can also be typed on standard input:
//   subscribe ID [ID...] | unsubscribe ID [ID...] | cmd JSON | quit
#include <getopt.h>
#include <json-c/json.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client_connection.h"
#include "gps_version.h"
#include "package_json.h"

namespace {

struct Options {
    std::string host = "127.0.0.1";
    std::string port = "8900";
    std::string login = "gps";
    std::string id = "GPS-HOST";
    std::vector<std::string> subscribe;
    std::vector<std::string> unsubscribe;
    bool commands = false;
    long exit_after_events = -1;
    long stop_reading_after = -1;
    double connect_timeout = 10.0;
    int rcvbuf = 0;
    bool text = false;
};

bool g_text = false;

void usage(FILE *to)
{
    std::fprintf(
        to,
        "usage: gps-client [options]\n"
        "  --connect HOST:PORT     the host's link address (default 127.0.0.1:8900)\n"
        "  --login gps|platform|device\n"
        "                          GPS client of the server (default; may subscribe), platform\n"
        "                          link (gets every fix), or the data of one device\n"
        "  --id ID                 the server's local id (gps, platform), or the device (device)\n"
        "                          (default GPS-HOST)\n"
        "  --subscribe ID[,ID...]  subscribe to these devices after the login (repeatable)\n"
        "  --unsubscribe ID[,ID...] then unsubscribe from these\n"
        "  --commands              also read commands from standard input: subscribe ID...,\n"
        "                          unsubscribe ID..., cmd JSON, quit\n"
        "  --exit-after N          exit after N position events (or fixes)\n"
        "  --stop-reading-after N  stop reading after N packages but stay connected (tests)\n"
        "  --connect-timeout S     keep trying to connect for S seconds (default 10)\n"
        "  --format json|text      one JSON line per package (default) or a line in words\n"
        "  --rcvbuf BYTES          the socket's receive buffer (tests: a peer that stops reading\n"
        "                          then fills the host's queue sooner)\n"
        "Every package received is printed as one JSON line: {\"kind\":\"accept\"|\"reject\"|\n"
        "\"send_res\"|\"fix\"|\"event\"|\"ret\"|\"broadcast\"|..., \"code\", \"seq\", \"size\", \"text\",\n"
        "\"data\"}; \"text\" is the data attribute's text, \"data\" the same parsed as JSON.\n");
}

void print_line(const std::string &json_line)
{
    static std::mutex mu;
    std::string line = g_text ? gps_client::as_text(json_line) : json_line;
    std::lock_guard<std::mutex> lock(mu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void read_commands(gps_client::ClientConnection &conn)
{
    std::string line;
    while (std::getline(std::cin, line)) {
        std::stringstream ss(line);
        std::string word;
        ss >> word;
        if (word == "quit") {
            break;
        }
        if (word == "subscribe" || word == "unsubscribe") {
            std::vector<std::string> ids;
            std::string id;
            while (ss >> id) {
                ids.push_back(id);
            }
            if (!conn.send_ids(word.c_str(), ids)) {
                std::fprintf(stderr, "gps-client: cannot send the %s command\n", word.c_str());
            }
        } else if (word == "cmd") {
            std::string rest;
            std::getline(ss, rest);
            size_t start = rest.find_first_not_of(' ');
            if (!conn.send_command(start == std::string::npos ? std::string() : rest.substr(start))) {
                std::fprintf(stderr, "gps-client: the command was not sent (too long, or the link is gone)\n");
            }
        } else if (!word.empty()) {
            std::fprintf(stderr, "gps-client: unknown command %s\n", word.c_str());
        }
    }
    conn.shutdown();
}

} // namespace

int main(int argc, char **argv)
{
    Options opt;
    static const option long_options[] = {{"connect", required_argument, nullptr, 'c'},
                                          {"login", required_argument, nullptr, 'l'},
                                          {"id", required_argument, nullptr, 'i'},
                                          {"subscribe", required_argument, nullptr, 's'},
                                          {"unsubscribe", required_argument, nullptr, 'u'},
                                          {"commands", no_argument, nullptr, 'C'},
                                          {"exit-after", required_argument, nullptr, 'x'},
                                          {"stop-reading-after", required_argument, nullptr, 'S'},
                                          {"connect-timeout", required_argument, nullptr, 'T'},
                                          {"rcvbuf", required_argument, nullptr, 'R'},
                                          {"format", required_argument, nullptr, 'F'},
                                          {"help", no_argument, nullptr, 'h'},
                                          {"version", no_argument, nullptr, 'V'},
                                          {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, "", long_options, nullptr)) != -1) {
        std::string a = optarg != nullptr ? optarg : "";
        switch (c) {
        case 'c': {
            size_t colon = a.rfind(':');
            if (colon == std::string::npos || colon == 0) {
                std::fprintf(stderr, "gps-client: --connect is HOST:PORT\n");
                return 1;
            }
            opt.host = a.substr(0, colon);
            opt.port = a.substr(colon + 1);
            break;
        }
        case 'l':
            opt.login = a;
            break;
        case 'i':
            opt.id = a;
            break;
        case 's':
            for (auto &id : gps_client::split_ids(a)) {
                opt.subscribe.push_back(id);
            }
            break;
        case 'u':
            for (auto &id : gps_client::split_ids(a)) {
                opt.unsubscribe.push_back(id);
            }
            break;
        case 'C':
            opt.commands = true;
            break;
        case 'V':
            return gps_print_version("gps-client");
        case 'x':
            opt.exit_after_events = std::atol(a.c_str());
            break;
        case 'S':
            opt.stop_reading_after = std::atol(a.c_str());
            break;
        case 'T':
            opt.connect_timeout = std::atof(a.c_str());
            break;
        case 'R':
            opt.rcvbuf = std::atoi(a.c_str());
            break;
        case 'F':
            if (a != "json" && a != "text") {
                usage(stderr);
                return 1;
            }
            opt.text = a == "text";
            break;
        case 'h':
            usage(stdout);
            return 0;
        default:
            usage(stderr);
            return 1;
        }
    }
    uint16_t kind = gps_client::login_kind(opt.login);
    if (kind == 0 || optind < argc) {
        usage(stderr);
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    g_text = opt.text;

    gps_client::ClientConnection conn;
    std::string error;
    if (!conn.connect(opt.host, opt.port, opt.connect_timeout, opt.rcvbuf, &error)) {
        std::fprintf(stderr, "gps-client: %s\n", error.c_str());
        return 1;
    }
    if (!conn.send_login(opt.id, kind)) {
        std::fprintf(stderr, "gps-client: cannot send the login request\n");
        return 1;
    }

    std::thread commands;
    long packages = 0;
    long events = 0;
    int status = 0;
    bool logged_in = false;
    bool failed = false;
    auto on_package = [&](const gps_client::Described &d) {
        print_line(d.line);
        ++packages;
        if (d.kind == gps_client::Kind::reject && !logged_in) {
            status = 3;
            return false;
        }
        if (d.kind == gps_client::Kind::accept && !logged_in) {
            logged_in = true;
            if (!conn.send_send_request()) {
                std::fprintf(stderr, "gps-client: cannot send the send request\n");
                failed = true;
                return false;
            }
            if (!opt.subscribe.empty() && !conn.send_ids("subscribe", opt.subscribe)) {
                std::fprintf(stderr, "gps-client: cannot send the subscribe command\n");
            }
            if (!opt.unsubscribe.empty() && !conn.send_ids("unsubscribe", opt.unsubscribe)) {
                std::fprintf(stderr, "gps-client: cannot send the unsubscribe command\n");
            }
            if (opt.commands && !commands.joinable()) {
                commands = std::thread([&conn] { read_commands(conn); });
            }
        } else if (d.kind == gps_client::Kind::event || d.kind == gps_client::Kind::fix) {
            ++events;
            if (opt.exit_after_events >= 0 && events >= opt.exit_after_events) {
                return false;
            }
        }
        if (opt.stop_reading_after >= 0 && packages >= opt.stop_reading_after) {
            // Stay connected without reading, until killed: a peer that stops reading.
            for (;;) {
                pause();
            }
        }
        return true;
    };
    std::string reason;
    switch (conn.read_packages(on_package, &reason)) {
    case gps_client::ClientConnection::End::stopped:
        if (failed) {
            return 1;
        }
        break;
    case gps_client::ClientConnection::End::closed:
        print_line("{\"kind\":\"closed\",\"reason\":\"" + reason + "\"}");
        break;
    case gps_client::ClientConnection::End::broken:
        std::fprintf(stderr, "gps-client: %s\n", reason.c_str());
        return 2;
    }
    conn.shutdown();
    if (commands.joinable()) {
        commands.detach(); // blocked on standard input
    }
    std::fflush(stdout);
    _exit(status);
}
