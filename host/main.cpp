// gps-host: the GPS module running on our platform stand-in. It loads the module's library,
// starts it, puts message-service links on TCP, pushes the recorders' receiver output to it and
// takes operator commands on a control socket; SIGINT or SIGTERM stops it cleanly, SIGHUP makes
// the module read its settings again and reopens the log, SIGUSR1 reopens the log.
#include <json-c/json.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "counters.h"
#include "ctl_client.h"
#include "ctl_server.h"
#include "host_log.h"
#include "metrics_server.h"
#include "module_loader.h"
#include "ms_host.h"
#include "push_request.h"
#include "recorder.h"
#include "settings.h"
#include "tcp_links.h"

using namespace gps_host;

namespace {

json_object *status_json(const HostSettings &s, const LinkServer &links, const CtlServer &ctl,
                         const MetricsServer *metrics,
                         const std::vector<std::unique_ptr<Recorder>> &recorders)
{
    json_object *o = json_object_new_object();
    json_object_object_add(o, "pid", json_object_new_int(static_cast<int>(getpid())));
    json_object_object_add(o, "local_id", json_object_new_string(s.local_id.c_str()));
    json_object_object_add(
        o, "links", json_object_new_string((links.address() + ":" + std::to_string(links.port())).c_str()));
    json_object_object_add(o, "ctl_socket", json_object_new_string(ctl.path().c_str()));
    if (metrics != nullptr) {
        json_object_object_add(
            o, "metrics",
            json_object_new_string((s.metrics_address + ":" + std::to_string(metrics->port())).c_str()));
    }
    json_object *recs = json_object_new_object();
    for (const auto &r : recorders) {
        json_object *ro = json_object_new_object();
        json_object_object_add(ro, "source", json_object_new_string(r->settings().source.describe().c_str()));
        std::string ep = r->endpoint();
        if (!ep.empty()) {
            json_object_object_add(ro, "endpoint", json_object_new_string(ep.c_str()));
        }
        json_object_object_add(recs, r->id().c_str(), ro);
    }
    json_object_object_add(o, "recorders", recs);
    return o;
}

bool write_file_atomically(const std::string &path, const std::string &text)
{
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << text << "\n";
        if (!out) {
            return false;
        }
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

// Every signal that would end the process by default, but the two that stop the host (and
// SIGQUIT, kept for a core dump on demand): taken by the main thread and logged, never fatal.
const int TAKEN_SIGNALS[] = {SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT};

void reopen_log(const char *signal_name, const std::string &what_else)
{
    std::string error;
    if (log_reopen(&error)) {
        HOST_LOG(LOG_LEVEL_PROGRESS, "%s: %slog reopened", signal_name, what_else.c_str());
    } else {
        HOST_LOG(LOG_LEVEL_FAILURE, "%s: %s%s; the log goes on to the old file", signal_name,
                 what_else.c_str(), error.c_str());
    }
}

int fail(const std::string &why)
{
    HOST_LOG(LOG_LEVEL_FAILURE, "%s", why.c_str());
    std::fprintf(stderr, "gps-host: %s\n", why.c_str());
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "ctl") == 0) {
        return run_ctl(argc - 1, argv + 1);
    }
    HostSettings settings;
    std::string error;
    int parsed = parse_host_options(argc, argv, &settings, &error);
    if (parsed == 2) { // --help or --version
        std::fputs(error.c_str(), stdout);
        return 0;
    }
    if (parsed != 0) {
        std::fprintf(stderr, "gps-host: %s\n", error.c_str());
        return 1;
    }

    // Signals are taken by sigtimedwait in the main thread only; every thread started from here
    // on inherits the blocked set.
    sigset_t taken;
    sigemptyset(&taken);
    sigaddset(&taken, SIGINT);
    sigaddset(&taken, SIGTERM);
    for (int sig : TAKEN_SIGNALS) {
        sigaddset(&taken, sig);
    }
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) {
        sigaddset(&taken, sig);
    }
    pthread_sigmask(SIG_BLOCK, &taken, nullptr);
    signal(SIGPIPE, SIG_IGN);

    for (const std::string &file : {settings.log.file, settings.ready_file}) {
        if (!file.empty()) {
            std::error_code ignored;
            std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ignored);
        }
    }
    if (!log_setup(settings.log, &error)) {
        std::fprintf(stderr, "gps-host: %s\n", error.c_str());
        return 1;
    }
    {
        size_t fd_limit = raise_fd_limit();
        bool lowered = false;
        // The metrics endpoint's connections are part of the budget: links never take their room.
        const size_t metrics_fds = settings.metrics ? settings.metrics_max_connections : 0;
        size_t cap = fit_links_to_fd_limit(settings.links.max_links, fd_limit, metrics_fds, &lowered);
        if (lowered) {
            HOST_LOG(LOG_LEVEL_FAILURE,
                     "links: at most %zu open, not %zu: the open-descriptor limit is %zu (%zu kept for metrics "
                     "connections)",
                     cap, settings.links.max_links, fd_limit, metrics_fds);
            settings.links.max_links = cap;
        }
    }
    if (!settings.workdir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(settings.workdir, ec);
        if (::chdir(settings.workdir.c_str()) != 0) {
            return fail("cannot enter the working directory " + settings.workdir + ": " +
                        std::strerror(errno));
        }
    }
    ms_set_local_devid(settings.local_id.c_str());

    ModuleLibrary module;
    if (!module.load(settings.module_path, &error)) {
        return fail(error);
    }

    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < settings.threads; ++i) {
        threads.emplace_back([&io, i] {
            // Named for top and /proc/PID/task/*/comm (what a load run reports per thread).
            char name[16];
            std::snprintf(name, sizeof name, "gps-io-%d", i);
            pthread_setname_np(pthread_self(), name);
            io.run();
        });
    }
    auto stop_io = [&] {
        work.reset();
        io.stop();
        for (auto &t : threads) {
            t.join();
        }
    };

    // A process killed during a settings write leaves its temporary file behind.
    remove_stale_settings_temps();
    if (module.startup() == 0) {
        stop_io();
        return fail("gps_startup failed");
    }
    HOST_LOG(LOG_LEVEL_PROGRESS, "module %s started, local id %s", settings.module_path.c_str(),
             settings.local_id.c_str());

    CounterRegistry counters;
    LinkServer links(io, settings.links, counters);
    std::vector<std::unique_ptr<Recorder>> recorders;
    std::unique_ptr<CtlServer> ctl;
    std::unique_ptr<MetricsServer> metrics;
    int status = 0;

    if (!links.start(&error)) {
        status = fail(error);
    }
    for (size_t i = 0; status == 0 && i < settings.recorders.size(); ++i) {
        auto rec = std::make_unique<Recorder>(io, settings.recorders[i], counters);
        if (!rec->start(&error)) {
            status = fail(error);
        }
        recorders.push_back(std::move(rec));
    }
    if (status == 0) {
        ctl = std::make_unique<CtlServer>(
            io, settings.ctl_socket, counters,
            [&] { return status_json(settings, links, *ctl, metrics.get(), recorders); }, settings.ctl_group);
        if (!ctl->start(&error)) {
            status = fail(error);
        }
    }
    if (status == 0 && settings.metrics) {
        // The module's own counters, asked for at each scrape; "" when it does not answer.
        MetricsLimits limits;
        limits.max_connections = settings.metrics_max_connections;
        metrics = std::make_unique<MetricsServer>(
            counters,
            [] {
                return push_settings_command("{\"cmd\":\"get_gps_stats\"}");
            },
            limits);
        if (!metrics->start(settings.metrics_address, settings.metrics_port, &error)) {
            metrics.reset();
            status = fail(error);
        }
    }
    if (status == 0 && !settings.ready_file.empty()) {
        json_object *st = status_json(settings, links, *ctl, metrics.get(), recorders);
        bool ok = write_file_atomically(
            settings.ready_file,
            json_object_to_json_string_ext(st, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE));
        json_object_put(st);
        if (!ok) {
            status = fail("cannot write the ready file " + settings.ready_file);
        }
    }

    if (status == 0) {
        HOST_LOG(LOG_LEVEL_PROGRESS, "gps-host running: links on %s:%u, %zu recorders, ctl %s",
                 links.address().c_str(), links.port(), recorders.size(), settings.ctl_socket.c_str());
        for (;;) {
            timespec one_second{1, 0};
            int sig = sigtimedwait(&taken, nullptr, &one_second);
            if (sig == SIGINT || sig == SIGTERM) {
                HOST_LOG(LOG_LEVEL_PROGRESS, "signal %d: stopping", sig);
                break;
            }
            if (sig == SIGHUP) {
                // The module reads both settings files again; every patrol window starts over.
                counters.host().commands.fetch_add(1, std::memory_order_relaxed);
                std::string reply = push_settings_command("{\"cmd\":\"update_config\"}");
                reopen_log("SIGHUP", "update_config pushed (the module answered " +
                                         (reply.empty() ? std::string("nothing") : reply) + "), ");
            } else if (sig == SIGUSR1) {
                reopen_log("SIGUSR1", "");
            } else if (sig > 0) {
                HOST_LOG(LOG_LEVEL_PROGRESS, "signal %d (%s): ignored", sig, strsignal(sig));
            }
            log_flush_suppressed();
        }
    }

    // Nothing reaches the module once its sources and links are gone; then it is cleaned up.
    if (metrics) {
        metrics->stop();
    }
    if (ctl) {
        ctl->stop();
    }
    for (auto &r : recorders) {
        r->stop();
    }
    links.drain(std::chrono::seconds(2));
    links.stop();
    module.cleanup();
    HOST_LOG(LOG_LEVEL_PROGRESS, "module cleaned up; gps-host ends");
    stop_io();
    if (!settings.ready_file.empty()) {
        std::remove(settings.ready_file.c_str());
    }
    log_shutdown();
    return status;
}
