/*
 * Runs one operator command against a running host: the arguments become a single JSON line, which
 * goes to the host's local socket, and a single line comes back. The socket path is settled first,
 * from --socket, the config file or the default places, and a failed connection is explained from
 * its error number and what lies at the path. The answer's "ok" decides the exit status, while its
 * payload goes to standard output and explanations go to standard error, so that scripts can read
 * the output alone.
 */
#include "ctl_client.h"

#include <grp.h>
#include <json-c/json.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <asio.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "gps_version.h"
#include "settings.h"
#include "value_parse.h"

#ifndef GPS_HOST_SERVICE_GROUP
// A build may define another name. It is used where the socket's folder cannot be examined to find
// the real group.
#define GPS_HOST_SERVICE_GROUP "gps-host"
#endif

namespace gps_host {

namespace {

// One subcommand. The name is both what the user types and the "cmd" value sent to the host;
// takes_param gives the subcommand a required PARAM.
struct CtlCommand {
    const char *name;
    const char *help;
    bool takes_param;
};

// parse_ctl_args makes its subcommands from this table, so a new row is accepted and sent without
// further code. Its answer is printed only if it comes under "reply", "counters" or "status",
// which run_ctl looks for.
const CtlCommand COMMANDS[] = {
    {"gps_info",
     "push {\"cmd\":\"gps_info\",\"param\":PARAM}; PARAM is a JSON object, e.g. "
     "'{\"url\":\"http://127.0.0.1:7000/GPS/jsp/\",\"interval\":0}'",
     true},
    {"update_gps_config", "make the module read its upload settings again (prints nothing)", false},
    {"update_config", "make the module read both settings files again (the patrol windows start over)",
     false},
    {"get_update_config_status", "whether an update is under way", false},
    {"get_gps_stats", "the module's counters, as the module answers them", false},
    {"counters",
     "per recorder bytes and pieces pushed, per link packages sent by kind, the refusals and drops "
     "the host sees, and the module's counters (\"module\")",
     false},
    {"status", "listen addresses and recorders", false},
};

const char *const CTL_DESCRIPTION =
    "Sends one operator command to a running gps-host over its control socket (the host's user, root\n"
    "and the members of its --ctl-group may use it) and prints the answer.";

// Built at run time because the default socket paths it quotes come from functions.
std::string ctl_footer()
{
    return gps_cli::wrap(
               "The socket: --socket, else the config file's ctl_socket, else this user's default (" +
                   default_ctl_socket_path() + ") when a socket is there, else the installed service's (" +
                   service_ctl_socket_path() + ").",
               100) +
           "\n\n" +
           gps_cli::wrap(
               "The module's reply is printed on standard output: {\"ret\":0} done; {\"ret\":-1} refused "
               "(gps_info: the param lacks a usable url or interval, or the settings file could not be "
               "written; update_config: the module is not running or could not start the update); "
               "{\"ret\":-2} an update is already under way. The host's log says why.",
               100) +
           "\n";
}

// What a module's {"ret":N} means for the command, or null for success.
const char *ret_meaning(const std::string &cmd, const std::string &reply)
{
    // A reply that is not JSON, or has no "ret", counts as 0 and so gets no explanation. The
    // number is taken out before the object is released, because v belongs to o.
    json_object *o = json_tokener_parse(reply.c_str());
    json_object *v = nullptr;
    int64_t ret = o != nullptr && json_object_object_get_ex(o, "ret", &v) ? json_object_get_int64(v) : 0;
    json_object_put(o);
    // The command-specific meanings have to be tested before the general ones: -2 from
    // get_update_config_status is a plain status, while -2 from update_config is a refusal to
    // start a second update.
    if (ret == -1 && cmd == "gps_info") {
        return "-1: the module refused the settings (the param needs a usable \"url\" and \"interval\") or "
               "could not write its settings file";
    }
    if (ret == -1) {
        return "-1: the module could not start the update (it is not running, or ran out of resources)";
    }
    if (ret == -2 && cmd == "get_update_config_status") {
        return "-2: an update is still under way";
    }
    if (ret == -2) {
        return "-2: an update is already under way; try again when get_update_config_status answers "
               "{\"ret\":0}";
    }
    return ret != 0 ? "the module answered with an error code" : nullptr;
}

// The group a socket's folder admits, when it admits one; empty when it is private to its owner.
std::string admitted_group(const std::string &path)
{
    struct stat st {};
    std::string folder = std::filesystem::path(path).parent_path().string();
    if (::stat(folder.c_str(), &st) != 0) {
        return GPS_HOST_SERVICE_GROUP;
    }
    // Either the read or the search bit for the group is enough: 0750 & 0050 is 0050, so the group
    // is named, while 0700 & 0050 is 0 and the folder counts as private.
    if ((st.st_mode & 0050) == 0) {
        return "";
    }
    // A group id without an entry in the group database is shown as its number.
    group *g = ::getgrgid(st.st_gid);
    return g != nullptr ? g->gr_name : std::to_string(st.st_gid);
}

} // namespace

// Fills the request and says whether to run, print a text or refuse. The request's fields are
// usable for a run only when the kind is "run"; the chosen command is stored in the other cases
// too.
gps_cli::Parsed parse_ctl_args(const std::vector<std::string> &args, CtlRequest *request)
{
    gps_cli::CommandLine cl("gps-host ctl", CTL_DESCRIPTION, gps_version_line("gps-host"));
    cl.option("--socket", &request->socket, "PATH", "the host's control socket");
    cl.option("--config", &request->config, "FILE",
              "a host config file, whose ctl_socket it takes (not with --socket)");
    cl.excludes("--config", "--socket");
    cl.option("--timeout", &request->timeout_s, "SECONDS",
              "the longest wait for the answer, 1 to 3600 (default 10)", gps_cli::count_in(1, 3600));
    for (const CtlCommand &c : COMMANDS) {
        gps_cli::CommandLine &command = cl.command(c.name, c.help);
        if (c.takes_param) {
            command.argument("PARAM", &request->param, "JSON", "a JSON object");
            command.required("PARAM");
        }
    }
    cl.footer(ctl_footer());
    gps_cli::Parsed p = cl.parse(args);
    request->command = cl.chosen_command();
    // The PARAM is parsed here only to check it, so that a bad one is refused as a usage error
    // before any connection is made. Text that does not parse, and valid JSON of another type such
    // as [1], are both refused. The text itself is kept and parsed again when the request is
    // built.
    if (p.kind == gps_cli::Parsed::Kind::run && request->command == "gps_info") {
        json_object *param = json_tokener_parse(request->param.c_str());
        bool object = param != nullptr && json_object_is_type(param, json_type_object);
        json_object_put(param);
        if (!object) {
            p = {gps_cli::Parsed::Kind::refused, "the PARAM of gps_info is a JSON object, not " +
                                                     request->param + " (see gps-host ctl gps_info --help)"};
        }
    }
    return p;
}

// Picks by existence alone. lstat does not follow links, so even a dangling link counts as the
// user's own socket, and so does a socket file whose host has stopped; the connection error then
// points to the service's socket.
std::string ctl_socket_to_try(const std::string &own, const std::string &service)
{
    struct stat st {};
    return ::lstat(own.c_str(), &st) == 0 ? own : service;
}

// Builds the message from the cause, the path and a hint at the other socket. An empty own means
// that the user named the socket or a config file, so no default is suggested.
std::string ctl_unreachable_text(const std::string &path, int error_number, const std::string &service,
                                 const std::string &own)
{
    std::string text =
        "cannot reach the host at " + path + (path == service ? " (the service's socket)" : "") + ": ";
    struct stat st {};
    if (error_number == ENOENT) {
        // The order of the cases matters: the file type is tested before ECONNREFUSED, because
        // connecting to an ordinary file is refused as well and would otherwise be blamed on a
        // stopped host. If stat fails, the error number decides.
        text += "no socket there: is gps-host running?";
    } else if (::stat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
        text += "it is not a socket";
    } else if (error_number == ECONNREFUSED) {
        text += "the socket refuses connections: the host that made it has stopped";
    } else if (error_number == EACCES || error_number == EPERM) {
        std::string group = admitted_group(path);
        text += group.empty() ? "permission denied: the socket is private to the user the host runs as"
                              : "permission denied: the host admits its own user, root and the group " +
                                    group + ": add yourself to the group " + group + " (then log in again)";
    } else {
        text += std::strerror(error_number);
    }
    // Names the socket that was not tried: the service's when another path failed, and this user's
    // own when the service's failed after being picked by default.
    if (path != service) {
        text += "; the service's socket is " + service;
    } else if (!own.empty()) {
        text += "; a host of this user would listen on " + own;
    }
    return text + " (--socket PATH names another)";
}

// Returns 0 when the exchange worked, even if the module's reply reports a refusal; USAGE_ERROR
// for bad arguments; and 1 when the config, the connection or the host's answer fails.
int run_ctl(int argc, char **argv)
{
    CtlRequest req;
    std::vector<std::string> args(argv + 1, argv + argc);
    gps_cli::Parsed parsed = parse_ctl_args(args, &req);
    switch (parsed.kind) {
    case gps_cli::Parsed::Kind::help:
    case gps_cli::Parsed::Kind::version:
        std::fputs(parsed.text.c_str(), stdout);
        return 0;
    case gps_cli::Parsed::Kind::refused:
        std::fprintf(stderr, "gps-host ctl: %s\n", parsed.text.c_str());
        return gps_cli::USAGE_ERROR;
    case gps_cli::Parsed::Kind::run:
        break;
    }
    std::string socket_path = req.socket;
    // An explicit --socket wins, then the config file's ctl_socket, and only with neither are the
    // default places looked at. The parser already excludes giving both options.
    if (socket_path.empty() && !req.config.empty()) {
        HostSettings s;
        std::string error;
        if (parse_host_args({"--config", req.config}, std::filesystem::current_path(), &s, &error) != 0) {
            std::fprintf(stderr, "gps-host ctl: %s\n", error.c_str());
            return 1;
        }
        socket_path = s.ctl_socket;
    } else if (socket_path.empty()) {
        socket_path = ctl_socket_to_try(default_ctl_socket_path(), service_ctl_socket_path());
    }
    json_object *request = json_object_new_object();
    json_object_object_add(request, "cmd", json_object_new_string(req.command.c_str()));
    if (!req.param.empty()) {
        // The parameter goes in as nested JSON, not as a quoted string; the request object takes
        // ownership of it.
        json_object_object_add(request, "param", json_tokener_parse(req.param.c_str()));
    }
    // The newline ends the request, so the JSON has to stay on one line: the plain format adds no
    // line breaks, and a newline inside a string is written as an escape. The text is copied
    // because it belongs to the request object, which is released next.
    std::string line = std::string(json_object_to_json_string_ext(
                           request, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE)) +
                       "\n";
    json_object_put(request);
    const std::string &cmd = req.command;

    std::string answer;
    try {
        asio::io_context io;
        asio::local::stream_protocol::socket sock(io);
        std::error_code cec;
        // Connecting with an error code, not an exception, keeps the error number that
        // ctl_unreachable_text needs. Failures that throw, such as one in the write below, end in
        // the catch.
        sock.connect(asio::local::stream_protocol::endpoint(socket_path), cec);
        if (cec) {
            std::string own = req.socket.empty() && req.config.empty() ? default_ctl_socket_path() : "";
            std::fprintf(
                stderr, "gps-host ctl: %s\n",
                ctl_unreachable_text(socket_path, cec.value(), service_ctl_socket_path(), own).c_str());
            return 1;
        }
        timeval tv{req.timeout_s, 0};
        ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        asio::write(sock, asio::buffer(line));
        // Holds at most 4194304 bytes (1 << 22); if no newline has come by then, the read ends
        // with an error and the command fails.
        asio::streambuf buf(1 << 22);
        std::error_code ec;
        size_t n = asio::read_until(sock, buf, '\n', ec);
        if (ec && n == 0) {
            std::fprintf(stderr, "gps-host ctl: no answer from %s: %s\n", socket_path.c_str(),
                         ec.message().c_str());
            return 1;
        }
        // n counts up to and including the newline. The buffer may hold bytes read beyond it, so
        // only the first n are taken.
        answer.assign(asio::buffers_begin(buf.data()),
                      asio::buffers_begin(buf.data()) + static_cast<long>(n));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "gps-host ctl: the exchange with the host at %s failed: %s\n",
                     socket_path.c_str(), e.what());
        return 1;
    }
    json_object *o = json_tokener_parse(answer.c_str());
    json_object *v = nullptr;
    // Text that is not JSON, a missing "ok" and a false "ok" are all failures. The host's "error"
    // text is shown when there is one, otherwise the raw answer.
    if (o == nullptr || !json_object_object_get_ex(o, "ok", &v) || !json_object_get_boolean(v)) {
        json_object *err = nullptr;
        std::fprintf(stderr, "gps-host ctl: %s\n",
                     o != nullptr && json_object_object_get_ex(o, "error", &err) ? json_object_get_string(err)
                                                                                 : answer.c_str());
        // Released only after printing, since the error text points into this object.
        json_object_put(o);
        return 1;
    }
    if (json_object_object_get_ex(o, "reply", &v)) {
        // A reply that is a JSON string is printed as its bare text, without quotes or escapes,
        // which is also the form ret_meaning can parse.
        std::printf("%s\n", json_object_get_string(v));
        if (const char *meaning = ret_meaning(cmd, json_object_get_string(v))) {
            // The exchange itself worked: the status stays 0, the reply says the rest.
            std::fprintf(stderr, "gps-host ctl: %s %s; the host's log says why\n", cmd.c_str(), meaning);
        }
    } else if (json_object_object_get_ex(o, "counters", &v) || json_object_object_get_ex(o, "status", &v)) {
        // v is whichever of the two keys was found, as the condition stops at the first match.
        std::printf("%s\n",
                    json_object_to_json_string_ext(v, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_SPACED |
                                                          JSON_C_TO_STRING_NOSLASHESCAPE));
    } else if (cmd != "update_gps_config") {
        // update_gps_config is left out because it has no reply by design. For other commands this
        // is just a notice, and the status stays 0.
        std::fprintf(stderr, "gps-host ctl: the module wrote no reply\n");
    }
    json_object_put(o);
    return 0;
}

} // namespace gps_host
