// gps-webserver: the GPS web server end of the module's HTTP upload, on cpp-httplib. It takes
// POST requests on the upload path and prints each one as a JSON line on standard output: the
// path, the content type, the decoded form fields and, for "param", the batch of fixes parsed
// as JSON. The first line says where it listens.
#include <httplib.h>
#include <json-c/json.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "form_decode.h"
#include "gps_version.h"

namespace {

void usage(FILE *to)
{
    std::fprintf(
        to, "usage: gps-webserver [--listen ADDR:PORT] [--path PATH] [--status CODE] [--format json|text]\n"
            "       gps-webserver --version\n"
            "  --listen ADDR:PORT  where to listen (default 127.0.0.1:7000; port 0 picks one)\n"
            "  --path PATH         the upload path (default /GPS/jsp/AddGPSInfo.jsp); other paths\n"
            "                      get 404 and are printed too\n"
            "  --status CODE       the status of every answer to an upload (default 200)\n"
            "  --format json|text  a JSON line per request (default), or the fixes in words\n"
            "Each request is printed as one JSON line: {\"post\":N,\"method\",\"path\",\n"
            "\"content_type\",\"fields\":{...},\"param\":<the \"param\" field parsed as JSON>}.\n");
}

bool g_text = false;

json_object *member(json_object *o, const char *key)
{
    json_object *v = nullptr;
    return o != nullptr && json_object_object_get_ex(o, key, &v) ? v : nullptr;
}

// A post in words: one line for the request, one per fix of its batch.
void print_text(json_object *o)
{
    json_object *param = member(o, "param");
    json_object *fields = member(o, "fields");
    std::printf("post %s to %s: %s fixes\n", json_object_get_string(member(o, "post")),
                json_object_get_string(member(o, "path")),
                member(fields, "size") != nullptr ? json_object_get_string(member(fields, "size")) : "?");
    if (param != nullptr && json_object_is_type(param, json_type_array)) {
        for (size_t i = 0; i < json_object_array_length(param); ++i) {
            json_object *f = json_object_array_get_idx(param, i);
            std::printf("  %-12s lat %11.6f  lon %11.6f  %7.2f kn  course %6.2f  sent %s\n",
                        json_object_get_string(member(f, "id")), json_object_get_double(member(f, "Lat")),
                        json_object_get_double(member(f, "Lon")), json_object_get_double(member(f, "Speed")),
                        json_object_get_double(member(f, "Direction")),
                        json_object_get_string(member(f, "Time")));
        }
    }
}

void print_json(json_object *o)
{
    static std::mutex mu;
    std::lock_guard<std::mutex> lock(mu);
    if (g_text && member(o, "post") != nullptr) {
        print_text(o);
    } else {
        std::printf("%s\n", json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN |
                                                                  JSON_C_TO_STRING_NOSLASHESCAPE));
    }
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    std::string host = "127.0.0.1";
    int port = 7000;
    std::string path = "/GPS/jsp/AddGPSInfo.jsp";
    int status = 200;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help") {
            usage(stdout);
            return 0;
        }
        if (a == "--version") {
            return gps_print_version("gps-webserver");
        }
        if (i + 1 >= argc) {
            usage(stderr);
            return 1;
        }
        std::string v = argv[++i];
        if (a == "--listen") {
            size_t colon = v.rfind(':');
            if (colon == std::string::npos) {
                usage(stderr);
                return 1;
            }
            host = v.substr(0, colon);
            port = std::atoi(v.substr(colon + 1).c_str());
        } else if (a == "--path") {
            path = v;
        } else if (a == "--status") {
            status = std::atoi(v.c_str());
        } else if (a == "--format" && (v == "json" || v == "text")) {
            g_text = v == "text";
        } else {
            usage(stderr);
            return 1;
        }
    }

    httplib::Server server;
    server.set_payload_max_length(4u << 20); // a batch of fixes is a few kilobytes
    // cpp-httplib's default is SO_REUSEPORT, with which a second server binds the same port and
    // the two split the posts; SO_REUSEADDR alone refuses a port another server listens on.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    std::atomic<long> count{0};
    auto handler = [&](const httplib::Request &req, httplib::Response &res) {
        json_object *o = json_object_new_object();
        json_object_object_add(o, "post", json_object_new_int64(++count));
        json_object_object_add(o, "method", json_object_new_string(req.method.c_str()));
        json_object_object_add(o, "path", json_object_new_string(req.path.c_str()));
        json_object_object_add(o, "content_type",
                               json_object_new_string(req.get_header_value("Content-Type").c_str()));
        json_object *fields = json_object_new_object();
        json_object *param = nullptr;
        for (const auto &f : gps_web::decode_form(req.body)) {
            json_object_object_add(fields, f.first.c_str(), json_object_new_string(f.second.c_str()));
            if (f.first == "param" && param == nullptr) {
                param = json_tokener_parse(f.second.c_str());
            }
        }
        json_object_object_add(o, "fields", fields);
        if (param != nullptr) {
            json_object_object_add(o, "param", param);
        }
        json_object_object_add(o, "body_size", json_object_new_int64(static_cast<int64_t>(req.body.size())));
        print_json(o);
        json_object_put(o);
        bool known = req.path == path && req.method == "POST";
        res.status = known ? status : 404;
        res.set_content(known ? "OK" : "not found", "text/plain");
    };
    server.Post(".*", handler);
    server.Get(".*", handler);

    int bound = port;
    if (port == 0) {
        bound = server.bind_to_any_port(host);
    } else if (!server.bind_to_port(host, port)) {
        bound = -1;
    }
    if (bound <= 0) {
        std::fprintf(stderr,
                     "gps-webserver: cannot listen on %s:%d: another server listens there, or the address "
                     "is not one of this machine's (choose another with --listen)\n",
                     host.c_str(), port);
        return 1;
    }
    // Stop on SIGINT/SIGTERM: a thread waits for the signal and stops the server.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread waiter([&set, &server] {
        int sig = 0;
        sigwait(&set, &sig);
        server.stop();
    });
    waiter.detach();
    json_object *hello = json_object_new_object();
    json_object_object_add(hello, "listening",
                           json_object_new_string((host + ":" + std::to_string(bound)).c_str()));
    json_object_object_add(hello, "path", json_object_new_string(path.c_str()));
    print_json(hello);
    json_object_put(hello);
    server.listen_after_bind();
    return 0;
}
