#include "e2e_host.h"

#include <signal.h>
#include <sys/stat.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <sstream>

namespace e2e {

JsonDoc::JsonDoc(const std::string &text) : o_(json_tokener_parse(text.c_str())), text_(text) {}

JsonDoc::~JsonDoc()
{
    json_object_put(o_);
}

JsonDoc::JsonDoc(JsonDoc &&other) noexcept : o_(other.o_), text_(std::move(other.text_))
{
    other.o_ = nullptr;
}

json_object *JsonDoc::get(const std::string &path) const
{
    json_object *cur = o_;
    std::stringstream ss(path);
    std::string key;
    while (cur != nullptr && std::getline(ss, key, '.')) {
        json_object *next = nullptr;
        if (json_object_is_type(cur, json_type_array)) {
            size_t idx = static_cast<size_t>(std::stoul(key));
            next = idx < json_object_array_length(cur) ? json_object_array_get_idx(cur, idx) : nullptr;
        } else if (!json_object_object_get_ex(cur, key.c_str(), &next)) {
            next = nullptr;
        }
        cur = next;
    }
    return cur;
}

std::string JsonDoc::str(const std::string &path) const
{
    json_object *v = get(path);
    return v != nullptr ? json_object_get_string(v) : std::string();
}

double JsonDoc::num(const std::string &path) const
{
    return json_object_get_double(get(path));
}

int64_t JsonDoc::integer(const std::string &path) const
{
    return json_object_get_int64(get(path));
}

std::vector<JsonDoc> lines_of_kind(const std::vector<std::string> &lines, const std::string &kind,
                                   const std::string &id_path, const std::string &id)
{
    std::vector<JsonDoc> out;
    for (const auto &l : lines) {
        JsonDoc d(l);
        if (d.ok() && d.str("kind") == kind && (id_path.empty() || d.str(id_path) == id)) {
            out.push_back(std::move(d));
        }
    }
    return out;
}

size_t count_with(const std::vector<std::string> &lines, const std::vector<std::string> &parts)
{
    size_t n = 0;
    for (const auto &l : lines) {
        bool all = true;
        for (const auto &p : parts) {
            if (l.find(p) == std::string::npos) {
                all = false;
                break;
            }
        }
        n += all ? 1 : 0;
    }
    return n;
}

std::vector<std::string> event_of(const std::string &id)
{
    return {"\"kind\":\"event\"", "\"id\":\"" + id + "\""};
}

std::vector<std::string> fix_of(const std::string &id)
{
    return {"\"kind\":\"fix\"", "\"host_id\":\"" + id + "\""};
}

size_t count_kind(const std::vector<std::string> &lines, const std::string &kind, const std::string &id_path,
                  const std::string &id)
{
    return lines_of_kind(lines, kind, id_path, id).size();
}

Host::Host(std::string dir) : dir_(std::move(dir))
{
    std::filesystem::create_directories(workdir());
}

Host::~Host()
{
    if (proc_) {
        proc_->stop(SIGTERM, std::chrono::seconds(10));
    }
}

bool Host::start(const std::vector<std::string> &args, std::chrono::milliseconds timeout)
{
    ready_ = dir_ + "/ready.json";
    // Without a settings file the module would post to the default GPS web server; a URL
    // without "http://" switches the upload off unless a test sets one.
    std::string settings = workdir() + "/var/platform/gps_config.json";
    if (!std::filesystem::exists(settings)) {
        std::filesystem::create_directories(workdir() + "/var/platform");
        write_file(settings, "{\"url\":\"disabled://no-upload\",\"interval\":0}");
    }
    std::vector<std::string> argv = {build_path("host/gps-host"),
                                     "--listen",
                                     "127.0.0.1:0",
                                     "--local-id",
                                     LOCAL_ID,
                                     "--workdir",
                                     workdir(),
                                     "--ctl-socket",
                                     dir_ + "/ctl/ctl.sock",
                                     "--ready-file",
                                     ready_,
                                     "--log-file",
                                     dir_ + "/host.log",
                                     "--log-site-limit",
                                     "0"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.begin(), launcher_.begin(), launcher_.end());
    proc_ = std::make_unique<Process>(Process::Options{argv, dir_, dir_ + "/host.stderr", false});
    if (!proc_->started()) {
        return false;
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        struct stat st {};
        if (::stat(ready_.c_str(), &st) == 0) {
            JsonDoc d(read_file(ready_));
            std::string links = d.str("links");
            link_port_ = static_cast<uint16_t>(std::stoi(links.substr(links.rfind(':') + 1)));
            return link_port_ != 0;
        }
        if (!running()) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool Host::running()
{
    return proc_ && !proc_->exited();
}

std::string Host::recorder_endpoint(const std::string &id) const
{
    JsonDoc d(read_file(ready_));
    return d.str("recorders." + id + ".endpoint");
}

int Host::ctl(const std::vector<std::string> &args, std::string *out)
{
    std::vector<std::string> argv = {build_path("host/gps-host"), "ctl", "--socket", dir_ + "/ctl/ctl.sock"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, out);
}

JsonDoc Host::counters()
{
    std::string out;
    ctl({"counters"}, &out);
    return JsonDoc(out);
}

int64_t Host::counter(const std::string &path)
{
    return counters().integer(path);
}

int Host::stop()
{
    if (!proc_) {
        return -1;
    }
    return proc_->stop(SIGTERM, std::chrono::seconds(15));
}

int Host::signal(int sig)
{
    return proc_ ? proc_->signal(sig) : -1;
}

std::string Host::ready(const std::string &path) const
{
    return JsonDoc(read_file(ready_)).str(path);
}

int Host::kill()
{
    if (!proc_) {
        return -1;
    }
    return proc_->stop(SIGKILL, std::chrono::seconds(15));
}

std::string Host::log() const
{
    return read_file(dir_ + "/host.log") + read_file(dir_ + "/host.stderr");
}

std::unique_ptr<Process> start_client(const Host &host, const std::vector<std::string> &args, bool with_stdin)
{
    std::vector<std::string> argv = {build_path("tools/client/gps-client"), "--connect", host.link_address()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Process>(Process::Options{argv, "", host.dir() + "/clients.stderr", with_stdin});
}

bool wait_logged_in(Process &client, size_t answers, std::chrono::milliseconds timeout)
{
    return client.wait_for(
        [answers](const std::vector<std::string> &lines) {
            bool accepted = count_kind(lines, "accept") + count_kind(lines, "reject") > 0;
            return accepted && count_kind(lines, "ret") >= answers;
        },
        timeout);
}

uint16_t pick_port()
{
    static std::mt19937 rng(
        static_cast<unsigned>(::getpid()) * 2654435761u ^
        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int attempt = 0; attempt < 200; ++attempt) {
        uint16_t port = static_cast<uint16_t>(20000 + rng() % 12000);
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool free = ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        ::close(fd);
        if (free) {
            return port;
        }
    }
    return 0;
}

std::unique_ptr<Process> start_webserver(uint16_t *port, const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {build_path("tools/webserver/gps-webserver"), "--listen", "127.0.0.1:0"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = std::make_unique<Process>(Process::Options{argv, "", "", false});
    *port = 0;
    if (p->wait_for([](const std::vector<std::string> &l) { return !l.empty(); }, std::chrono::seconds(10))) {
        JsonDoc d(p->lines()[0]);
        std::string listening = d.str("listening");
        size_t colon = listening.rfind(':');
        if (colon != std::string::npos) {
            *port = static_cast<uint16_t>(std::stoi(listening.substr(colon + 1)));
        }
    }
    return p;
}

} // namespace e2e
