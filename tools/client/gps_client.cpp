// gps-client: connects to a host, logs in as a GPS client (to subscribe to devices), as a
// platform link (every fix) or to one device, and prints every package it receives as one JSON
// line on standard output. Commands can also be typed on standard input:
//   subscribe ID [ID...] | unsubscribe ID [ID...] | cmd JSON | quit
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
#include "client_options.h"
#include "package_json.h"

namespace {

// Set once in main before the command thread starts and only read after that, so it needs no lock.
bool g_text = false;

// The line is converted before the lock is taken. The lock keeps a line and its newline together,
// and the flush lets a reader on a pipe see each package at once.
void print_line(const std::string &json_line)
{
    static std::mutex mu;
    std::string line = g_text ? gps_client::as_text(json_line) : json_line;
    std::lock_guard<std::mutex> lock(mu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Runs in its own thread while main reads packages. A failed send is reported, but the loop goes
// on; only "quit" or the end of the input leaves it.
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
            // Drops the spaces after the word "cmd" and keeps the rest of the line unchanged,
            // including spaces inside the JSON.
            size_t start = rest.find_first_not_of(' ');
            if (!conn.send_command(start == std::string::npos ? std::string() : rest.substr(start))) {
                std::fprintf(stderr, "gps-client: the command was not sent (too long, or the link is gone)\n");
            }
        } else if (!word.empty()) {
            std::fprintf(stderr, "gps-client: unknown command %s\n", word.c_str());
        }
    }
    // Makes the read blocked in main return as closed, so the end of standard input ends the whole
    // client as well.
    conn.shutdown();
}

} // namespace

// Exit status: 0 after a normal end or a close by the host, 1 when connecting or a login step
// could not be done, 2 for a broken stream, 3 for a rejected login, and USAGE_ERROR for refused
// arguments.
int main(int argc, char **argv)
{
    gps_client::ClientOptions opt;
    std::vector<std::string> args(argv + 1, argv + argc);
    gps_cli::Parsed parsed = gps_client::parse_client_args(args, &opt);
    if (parsed.kind == gps_cli::Parsed::Kind::help || parsed.kind == gps_cli::Parsed::Kind::version) {
        std::fputs(parsed.text.c_str(), stdout);
        return 0;
    }
    if (parsed.kind == gps_cli::Parsed::Kind::refused) {
        std::fprintf(stderr, "gps-client: %s\n", parsed.text.c_str());
        return gps_cli::USAGE_ERROR;
    }
    uint16_t kind = gps_client::login_kind(opt.login);
    // A write to a connection the host has closed then fails with an error that send can report,
    // where the signal would end the process.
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
    // Called by read_packages in this thread, so the counters and flags it captures need no lock.
    // The command thread uses only conn.
    auto on_package = [&](const gps_client::Described &d) {
        print_line(d.line);
        ++packages;
        if (d.kind == gps_client::Kind::reject && !logged_in) {
            status = 3;
            return false;
        }
        // Only the first accept starts the session. The send request goes out first, then the
        // subscriptions and after them the unsubscriptions; the command thread starts last, so
        // typed commands cannot overtake these.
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
            // Tested only after a fix or an event has been counted, so a limit of 0 ends at the
            // first one, just as 1 does.
            if (opt.exit_after_events >= 0 && events >= opt.exit_after_events) {
                return false;
            }
        }
        // Counts packages of every kind, the login accept included. With 1, the client stops
        // reading right after the accept, once its send request and subscriptions are out.
        if (opt.stop_reading_after >= 0 && packages >= opt.stop_reading_after) {
            // Stay connected without reading, until killed: a peer that stops reading.
            for (;;) {
                // pause returns after a handled signal, hence the endless loop around it.
                pause();
            }
        }
        return true;
    };
    std::string reason;
    switch (conn.read_packages(on_package, &reason)) {
    case gps_client::ClientConnection::End::stopped:
        // A stop has several causes: a failed send request gives 1 here, while a rejected login or
        // a reached event limit goes on to the common exit with its status.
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
        // The thread cannot be joined while it waits for input, and destroying a joinable
        // std::thread would terminate the program.
        commands.detach(); // blocked on standard input
    }
    std::fflush(stdout);
    // Ends the process without running destructors, so conn is not destroyed while the detached
    // thread may still use it. _exit does not flush stdio, hence the fflush before it.
    _exit(status);
}
