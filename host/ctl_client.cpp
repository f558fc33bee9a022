#include "ctl_client.h"

#include <json-c/json.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <asio.hpp>
#include <cstdio>
#include <cstring>
#include <string>

#include "settings.h"
#include "value_parse.h"

namespace gps_host {

namespace {
int usage()
{
    std::fprintf(stderr,
                 "usage: gps-host ctl [--socket PATH | --config FILE] [--timeout SECONDS] COMMAND [PARAM]\n"
                 "commands: gps_info PARAM-JSON-OBJECT, update_gps_config, update_config,\n"
                 "          get_update_config_status, get_gps_stats, counters, status\n"
                 "The socket: --socket, else the config file's ctl_socket, else this user's default\n"
                 "(%s), else the installed service's (%s).\n",
                 default_ctl_socket_path().c_str(), service_ctl_socket_path().c_str());
    return 1;
}

// What a module's {"ret":N} means for the command, or null for success.
const char *ret_meaning(const std::string &cmd, const std::string &reply)
{
    json_object *o = json_tokener_parse(reply.c_str());
    json_object *v = nullptr;
    int64_t ret = o != nullptr && json_object_object_get_ex(o, "ret", &v) ? json_object_get_int64(v) : 0;
    json_object_put(o);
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

bool exists(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}
} // namespace

int run_ctl(int argc, char **argv)
{
    std::string socket_path;
    std::string config;
    int timeout_s = 10;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if ((a == "--socket" || a == "--config" || a == "--timeout") && i + 1 < argc) {
            std::string v = argv[++i];
            if (a == "--socket") {
                socket_path = v;
            } else if (a == "--config") {
                config = v;
            } else {
                unsigned long long n = 0;
                if (!parse_uint(v, 1, 3600, &n)) {
                    std::fprintf(stderr, "gps-host ctl: --timeout is 1 to 3600 seconds, not \"%s\"\n",
                                 v.c_str());
                    return 1;
                }
                timeout_s = static_cast<int>(n);
            }
        } else if (a == "--help") {
            usage();
            return 0;
        } else {
            break;
        }
    }
    if (i >= argc) {
        return usage();
    }
    std::string cmd = argv[i++];
    json_object *req = json_object_new_object();
    json_object_object_add(req, "cmd", json_object_new_string(cmd.c_str()));
    if (cmd == "gps_info") {
        if (i >= argc) {
            json_object_put(req);
            std::fprintf(stderr, "gps-host ctl: gps_info needs its param, a JSON object\n");
            return 1;
        }
        json_object *param = json_tokener_parse(argv[i++]);
        if (param == nullptr || !json_object_is_type(param, json_type_object)) {
            json_object_put(param);
            json_object_put(req);
            std::fprintf(stderr, "gps-host ctl: the param of gps_info is a JSON object\n");
            return 1;
        }
        json_object_object_add(req, "param", param);
    }
    if (i < argc) {
        json_object_put(req);
        return usage();
    }
    if (socket_path.empty()) {
        HostSettings s;
        std::string error;
        if (!config.empty()) {
            char arg0[] = "gps-host", arg1[] = "--config";
            std::string cfg = config;
            char *args[] = {arg0, arg1, cfg.data(), nullptr};
            if (parse_host_options(3, args, &s, &error) != 0) {
                std::fprintf(stderr, "gps-host ctl: %s\n", error.c_str());
                json_object_put(req);
                return 1;
            }
        }
        socket_path = s.ctl_socket.empty() ? default_ctl_socket_path() : s.ctl_socket;
        // No host of this user: the installed service's socket.
        if (config.empty() && !exists(socket_path) && exists(service_ctl_socket_path())) {
            socket_path = service_ctl_socket_path();
        }
    }
    std::string line = std::string(json_object_to_json_string_ext(req, JSON_C_TO_STRING_PLAIN |
                                                                           JSON_C_TO_STRING_NOSLASHESCAPE)) +
                       "\n";
    json_object_put(req);

    std::string answer;
    try {
        asio::io_context io;
        asio::local::stream_protocol::socket sock(io);
        sock.connect(asio::local::stream_protocol::endpoint(socket_path));
        timeval tv{timeout_s > 0 ? timeout_s : 10, 0};
        ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        asio::write(sock, asio::buffer(line));
        asio::streambuf buf(1 << 22);
        std::error_code ec;
        size_t n = asio::read_until(sock, buf, '\n', ec);
        if (ec && n == 0) {
            std::fprintf(stderr, "gps-host ctl: no answer from %s: %s\n", socket_path.c_str(),
                         ec.message().c_str());
            return 1;
        }
        answer.assign(asio::buffers_begin(buf.data()),
                      asio::buffers_begin(buf.data()) + static_cast<long>(n));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "gps-host ctl: cannot reach the host at %s: %s\n", socket_path.c_str(),
                     e.what());
        return 1;
    }
    json_object *o = json_tokener_parse(answer.c_str());
    json_object *v = nullptr;
    if (o == nullptr || !json_object_object_get_ex(o, "ok", &v) || !json_object_get_boolean(v)) {
        json_object *err = nullptr;
        std::fprintf(stderr, "gps-host ctl: %s\n",
                     o != nullptr && json_object_object_get_ex(o, "error", &err) ? json_object_get_string(err)
                                                                                 : answer.c_str());
        json_object_put(o);
        return 1;
    }
    if (json_object_object_get_ex(o, "reply", &v)) {
        std::printf("%s\n", json_object_get_string(v));
        if (const char *meaning = ret_meaning(cmd, json_object_get_string(v))) {
            // The exchange itself worked: the status stays 0, the reply says the rest.
            std::fprintf(stderr, "gps-host ctl: %s %s; the host's log says why\n", cmd.c_str(), meaning);
        }
    } else if (json_object_object_get_ex(o, "counters", &v) || json_object_object_get_ex(o, "status", &v)) {
        std::printf("%s\n",
                    json_object_to_json_string_ext(v, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_SPACED |
                                                          JSON_C_TO_STRING_NOSLASHESCAPE));
    } else if (cmd != "update_gps_config") {
        std::fprintf(stderr, "gps-host ctl: the module wrote no reply\n");
    }
    json_object_put(o);
    return 0;
}

} // namespace gps_host
