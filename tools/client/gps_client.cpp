// gps-client: connects to a host, logs in as a GPS client (to subscribe to devices), as a
// platform link (every fix) or to one device, and prints every package it receives as one JSON
// line on standard output. Commands can also be typed on standard input:
//   subscribe ID [ID...] | unsubscribe ID [ID...] | cmd JSON | quit
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client_wire.h"
#include "gps_version.h"
#include "mp_wire.h"
#include "msg_service.h"
#include "package_json.h"

namespace {

using gps_client::LOGIN_DEVICE;
using gps_client::LOGIN_GPS;
using gps_client::LOGIN_PLATFORM;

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

std::vector<std::string> split_ids(const std::string &s)
{
    std::vector<std::string> out;
    std::stringstream ss(s);
    std::string item;
    while (std::getline(ss, item, ',')) {
        if (!item.empty()) {
            out.push_back(item);
        }
    }
    return out;
}

class Connection {
  public:
    explicit Connection(asio::ip::tcp::socket &s) : sock_(s) {}

    bool send(const std::vector<uint8_t> &bytes)
    {
        if (bytes.empty()) {
            return false;
        }
        std::lock_guard<std::mutex> lock(mu_);
        std::error_code ec;
        asio::write(sock_, asio::buffer(bytes), ec);
        return !ec;
    }

    bool send_command(const std::string &json)
    {
        std::vector<uint8_t> req = gps_client::command_request(json, ++serial_);
        if (req.empty()) {
            std::fprintf(stderr, "gps-client: command too long\n");
            return false;
        }
        return send(req);
    }

    bool send_ids(const char *cmd, const std::vector<std::string> &ids)
    {
        return send_command(gps_client::ids_command(cmd, ids));
    }

  private:
    asio::ip::tcp::socket &sock_;
    std::mutex mu_;
    std::atomic<uint32_t> serial_{0};
};

void print_line(const std::string &json_line)
{
    static std::mutex mu;
    std::string line = g_text ? gps_client::as_text(json_line) : json_line;
    std::lock_guard<std::mutex> lock(mu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void read_commands(Connection &conn, asio::ip::tcp::socket &sock)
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
            conn.send_ids(word.c_str(), ids);
        } else if (word == "cmd") {
            std::string rest;
            std::getline(ss, rest);
            size_t start = rest.find_first_not_of(' ');
            conn.send_command(start == std::string::npos ? std::string() : rest.substr(start));
        } else if (!word.empty()) {
            std::fprintf(stderr, "gps-client: unknown command %s\n", word.c_str());
        }
    }
    std::error_code ignored;
    sock.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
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
            for (auto &id : split_ids(a)) {
                opt.subscribe.push_back(id);
            }
            break;
        case 'u':
            for (auto &id : split_ids(a)) {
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
    uint16_t kind = opt.login == "gps"        ? LOGIN_GPS
                    : opt.login == "platform" ? LOGIN_PLATFORM
                    : opt.login == "device"   ? LOGIN_DEVICE
                                              : 0;
    if (kind == 0 || optind < argc) {
        usage(stderr);
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    g_text = opt.text;

    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    asio::ip::tcp::resolver resolver(io);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(opt.connect_timeout);
    for (;;) {
        std::error_code ec;
        auto results = resolver.resolve(opt.host, opt.port, ec);
        if (!ec) {
            ec = asio::error::host_not_found;
            for (const auto &entry : results) {
                std::error_code cec;
                sock.close(cec);
                sock.open(entry.endpoint().protocol(), cec);
                if (!cec && opt.rcvbuf > 0) {
                    sock.set_option(asio::socket_base::receive_buffer_size(opt.rcvbuf), cec);
                }
                if (!cec) {
                    sock.connect(entry.endpoint(), cec);
                }
                ec = cec;
                if (!cec) {
                    break;
                }
            }
        }
        if (!ec) {
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            std::fprintf(stderr, "gps-client: cannot connect to %s:%s: %s\n", opt.host.c_str(),
                         opt.port.c_str(), ec.message().c_str());
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::error_code ignored;
    sock.set_option(asio::ip::tcp::no_delay(true), ignored);
    Connection conn(sock);

    if (!conn.send(gps_client::login_request(opt.id, kind))) {
        std::fprintf(stderr, "gps-client: cannot send the login request\n");
        return 1;
    }

    std::thread commands;
    std::vector<uint8_t> rbuf(MP_MAX_PACKAGE_LEN * 2);
    size_t rlen = 0;
    long packages = 0;
    long events = 0;
    int status = 0;
    bool logged_in = false;
    for (;;) {
        // Frame and print every whole package in the buffer.
        size_t off = 0;
        bool stop = false;
        while (!stop) {
            long n = mp_frame_length(rbuf.data() + off, rlen - off);
            if (n < 0) {
                std::fprintf(stderr, "gps-client: the stream is broken (invalid package head)\n");
                return 2;
            }
            if (n == 0 || static_cast<size_t>(n) > rlen - off) {
                break;
            }
            gps_client::Described d = gps_client::describe_package(rbuf.data() + off, static_cast<size_t>(n));
            off += static_cast<size_t>(n);
            print_line(d.line);
            ++packages;
            if (d.kind == gps_client::Kind::reject && !logged_in) {
                status = 3;
                stop = true;
            } else if (d.kind == gps_client::Kind::accept && !logged_in) {
                logged_in = true;
                if (!conn.send(gps_client::send_request())) {
                    std::fprintf(stderr, "gps-client: cannot send the send request\n");
                    return 1;
                }
                if (!opt.subscribe.empty()) {
                    conn.send_ids("subscribe", opt.subscribe);
                }
                if (!opt.unsubscribe.empty()) {
                    conn.send_ids("unsubscribe", opt.unsubscribe);
                }
                if (opt.commands && !commands.joinable()) {
                    commands = std::thread([&conn, &sock] { read_commands(conn, sock); });
                }
            } else if (d.kind == gps_client::Kind::event || d.kind == gps_client::Kind::fix) {
                ++events;
                if (opt.exit_after_events >= 0 && events >= opt.exit_after_events) {
                    stop = true;
                }
            }
            if (opt.stop_reading_after >= 0 && packages >= opt.stop_reading_after) {
                // Stay connected without reading, until killed: a peer that stops reading.
                for (;;) {
                    pause();
                }
            }
        }
        if (stop) {
            break;
        }
        std::memmove(rbuf.data(), rbuf.data() + off, rlen - off);
        rlen -= off;
        std::error_code ec;
        size_t got = sock.read_some(asio::buffer(rbuf.data() + rlen, rbuf.size() - rlen), ec);
        if (ec) {
            print_line(std::string("{\"kind\":\"closed\",\"reason\":") + "\"" +
                       (ec == asio::error::eof ? std::string("closed by the host") : ec.message()) + "\"}");
            break;
        }
        rlen += got;
    }
    sock.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
    if (commands.joinable()) {
        commands.detach(); // blocked on standard input
    }
    std::fflush(stdout);
    _exit(status);
}
