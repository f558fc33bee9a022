// gps-webserver: the GPS web server end of the module's HTTP upload, on cpp-httplib. It takes
// POST requests on the upload path and prints each one as a JSON line on standard output: the
// path, the content type, the decoded form fields and, for "param", the batch of fixes parsed
// as JSON. The first line says where it listens. For benchmarks it can count instead of print,
// answer late, or hang.
#include <httplib.h>
#include <json-c/json.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "form_decode.h"
#include "gps_cli.h"
#include "http_listen.h"
#include "webserver_options.h"

namespace {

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

// What the uploads brought: "fixes" sums the "size" fields.
struct Totals {
    std::atomic<int64_t> posts{0}, fixes{0}, bytes{0}, other{0};

    json_object *to_json() const
    {
        json_object *o = json_object_new_object();
        json_object_object_add(o, "posts", json_object_new_int64(posts.load()));
        json_object_object_add(o, "fixes", json_object_new_int64(fixes.load()));
        json_object_object_add(o, "bytes", json_object_new_int64(bytes.load()));
        json_object_object_add(o, "other", json_object_new_int64(other.load()));
        return o;
    }
};

void print_totals(const char *key, const Totals &t)
{
    json_object *o = json_object_new_object();
    json_object_object_add(o, key, t.to_json());
    print_json(o);
    json_object_put(o);
}

} // namespace

int main(int argc, char **argv)
{
    gps_web::WebserverOptions opt;
    std::vector<std::string> args(argv + 1, argv + argc);
    gps_cli::Parsed parsed = gps_web::parse_webserver_args(args, &opt);
    if (parsed.kind == gps_cli::Parsed::Kind::help || parsed.kind == gps_cli::Parsed::Kind::version) {
        std::fputs(parsed.text.c_str(), stdout);
        return 0;
    }
    if (parsed.kind == gps_cli::Parsed::Kind::refused) {
        std::fprintf(stderr, "gps-webserver: %s\n", parsed.text.c_str());
        return gps_cli::USAGE_ERROR;
    }
    const std::string &host = opt.host;
    const int port = opt.port;
    const std::string &path = opt.path;
    const int status = opt.status;
    const bool count_only = opt.count_only;
    const bool hang = opt.hang;
    const long delay_ms = opt.delay_ms;
    const int threads = opt.threads;
    g_text = opt.text;

    httplib::Server server;
    server.set_payload_max_length(4u << 20); // a batch of fixes is a few kilobytes
    server.set_tcp_nodelay(true);
    // As many requests on one connection as a servlet container takes by default (Tomcat's
    // maxKeepAliveRequests), not cpp-httplib's 5: a client that keeps its connections alive
    // would otherwise open one for every fifth post.
    server.set_keep_alive_max_count(100);
    if (threads > 0) {
        server.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
    }
    std::atomic<long> count{0};
    Totals totals;
    // A late or hanging answer waits here; stopping wakes it.
    std::mutex stop_mu;
    std::condition_variable stop_cv;
    bool stopping = false;
    // The status to answer: a hanging upload that is ended by the stop gets 503.
    auto hold = [&]() -> int {
        std::unique_lock<std::mutex> lock(stop_mu);
        if (hang) {
            stop_cv.wait(lock, [&] { return stopping; });
            return 503;
        }
        if (delay_ms > 0) {
            stop_cv.wait_for(lock, std::chrono::milliseconds(delay_ms), [&] { return stopping; });
        }
        return status;
    };
    auto counting = [&](const httplib::Request &req, httplib::Response &res) {
        if (req.method == "GET" && req.path == "/stats") {
            json_object *o = totals.to_json();
            res.set_content(json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN), "application/json");
            json_object_put(o);
            return;
        }
        bool known = req.path == path && req.method == "POST";
        if (!known) {
            totals.other.fetch_add(1);
            res.status = 404;
            res.set_content("not found", "text/plain");
            return;
        }
        for (const auto &f : gps_web::decode_form(req.body)) {
            if (f.first == "size") {
                totals.fixes.fetch_add(std::atol(f.second.c_str()));
                break;
            }
        }
        totals.posts.fetch_add(1);
        totals.bytes.fetch_add(static_cast<int64_t>(req.body.size()));
        res.status = hold();
        res.set_content("OK", "text/plain");
    };
    auto handler = [&](const httplib::Request &req, httplib::Response &res) {
        if (count_only) {
            counting(req, res);
            return;
        }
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
        res.status = known ? hold() : 404;
        res.set_content(known ? "OK" : "not found", "text/plain");
    };
    server.Post(".*", handler);
    server.Get(".*", handler);

    std::string why;
    int bound = gps_web::bind_exclusive(server, host, port, &why);
    if (bound <= 0) {
        std::fprintf(stderr, "gps-webserver: %s\n",
                     gps_cli::listen_refusal(host + ":" + std::to_string(port), why, "--listen").c_str());
        return 1;
    }
    // Stop on SIGINT/SIGTERM: a thread waits for the signal and stops the server.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread waiter([&] {
        int sig = 0;
        sigwait(&set, &sig);
        {
            std::lock_guard<std::mutex> lock(stop_mu);
            stopping = true;
        }
        stop_cv.notify_all();
        server.stop();
    });
    // The count line, once a second while the totals move.
    std::thread ticker;
    if (count_only) {
        ticker = std::thread([&] {
            int64_t last = -1;
            std::unique_lock<std::mutex> lock(stop_mu);
            while (!stop_cv.wait_for(lock, std::chrono::seconds(1), [&] { return stopping; })) {
                int64_t now = totals.posts.load() + totals.other.load();
                if (now != last) {
                    last = now;
                    print_totals("count", totals);
                }
            }
        });
    }
    json_object *hello = json_object_new_object();
    json_object_object_add(hello, "listening",
                           json_object_new_string((host + ":" + std::to_string(bound)).c_str()));
    json_object_object_add(hello, "path", json_object_new_string(path.c_str()));
    print_json(hello);
    json_object_put(hello);
    if (!server.listen_after_bind()) {
        // Not stopped by a signal: send one to the waiter so that it ends too.
        kill(getpid(), SIGTERM);
    }
    waiter.join();
    if (ticker.joinable()) {
        ticker.join();
    }
    if (count_only) {
        print_totals("totals", totals);
    }
    return 0;
}
