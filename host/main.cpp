// gps-host: the GPS module running on our platform stand-in. It loads the module's library,
// starts it, puts message-service links on TCP, pushes the recorders' receiver output to it and
// takes operator commands on a control socket; SIGINT or SIGTERM stops it cleanly, SIGHUP reads
// its configuration again, makes the module read its settings again and reopens the log,
// SIGUSR1 reopens the log. Under systemd it says when it is ready, reloading and stopping.
#include <json-c/json.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "counters.h"
#include "ctl_client.h"
#include "ctl_server.h"
#include "gps_cli.h"
#include "host_log.h"
#include "io_pool.h"
#include "metrics_server.h"
#include "module_loader.h"
#include "ms_host.h"
#include "push_request.h"
#include "recorder.h"
#include "service_notify.h"
#include "settings.h"
#include "source.h"
#include "tcp_links.h"

using namespace gps_host;

namespace {

// running: false while the host starts (the control socket answers before the module and the
// recorders run), so that a reader of the recorders can tell a partial list.
json_object *status_json(const HostSettings &s, const LinkServer &links, const CtlServer &ctl,
                         const MetricsServer *metrics, const RecorderSet &recorders, bool running)
{
    json_object *o = json_object_new_object();
    json_object_object_add(o, "pid", json_object_new_int(static_cast<int>(getpid())));
    json_object_object_add(o, "running", json_object_new_boolean(running ? 1 : 0));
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
    recorders.describe(recs);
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

// systemd's status line: "links on 127.0.0.1:8900, 3 open; 2 recorders: 1 running, 1 waiting".
std::string service_status(const LinkServer &links, const RecorderSet &recorders)
{
    return "links on " + links.address() + ":" + std::to_string(links.port()) + ", " +
           std::to_string(links.open_links()) + " open; " + recorders.summary();
}

struct CommandLineOrigin {
    std::vector<std::string> args;   // after the program's name
    std::filesystem::path start_dir; // the folder they were given in (their relative paths)
};

// SIGHUP and the host's own configuration: the command line and its config file are read
// again; the recorders and the log take the new settings at once, the settings that need a restart
// are named and keep their values, and a configuration with an error is refused whole. Logs what
// changed (or why nothing did) and returns it in a short line for systemd's status. *running is
// the configuration in force, as configured (before the host adjusted anything).
std::string reload_host_config(const CommandLineOrigin &origin, HostSettings *running, RecorderSet &recorders)
{
    HostSettings next;
    std::string error;
    if (parse_host_args(origin.args, origin.start_dir, &next, &error) != 0) {
        HOST_LOG(LOG_LEVEL_FAILURE, "SIGHUP: the configuration is refused and the running one stays: %s",
                 error.c_str());
        return "reload refused: " + error;
    }
    std::vector<SettingChange> kept = settings_needing_restart(*running, next);
    if (!kept.empty()) {
        std::string list;
        for (const SettingChange &c : kept) {
            list += (list.empty() ? "" : ", ") + c.key + " (" + c.running + "; then " + c.wanted + ")";
        }
        HOST_LOG(LOG_LEVEL_PROGRESS, "SIGHUP: settings that need a restart keep their values until then: %s",
                 list.c_str());
    }
    if (!(next.log == running->log)) {
        if (!next.log.file.empty()) {
            std::error_code ignored;
            std::filesystem::create_directories(std::filesystem::path(next.log.file).parent_path(), ignored);
        }
        if (log_setup(next.log, &error)) {
            running->log = next.log;
            HOST_LOG(LOG_LEVEL_PROGRESS, "SIGHUP: the log settings are applied");
        } else {
            HOST_LOG(LOG_LEVEL_FAILURE, "SIGHUP: %s; the log keeps its settings", error.c_str());
        }
    }
    RecorderSet::Change change = recorders.apply(next.recorders);
    running->recorders = next.recorders;
    std::string line = describe_change(change);
    HOST_LOG(change.failed.empty() ? LOG_LEVEL_PROGRESS : LOG_LEVEL_FAILURE, "SIGHUP: %s", line.c_str());
    return "reloaded: " + line +
           (kept.empty() ? "" : "; " + std::to_string(kept.size()) + " settings wait for a restart");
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
    const CommandLineOrigin origin{std::vector<std::string>(argv + 1, argv + argc),
                                   std::filesystem::current_path()};
    HostSettings settings;
    std::string error;
    int parsed = parse_host_args(origin.args, origin.start_dir, &settings, &error);
    if (parsed == 2) { // --help or --version
        std::fputs(error.c_str(), stdout);
        return 0;
    }
    if (parsed != 0) {
        std::fprintf(stderr, "gps-host: %s\n", error.c_str());
        return gps_cli::USAGE_ERROR;
    }
    // As configured, before the host adjusts anything: what a reload compares its settings with.
    HostSettings configured = settings;
    ServiceNotifier notifier;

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
    ms_set_local_devid(settings.local_id.c_str());

    ModuleLibrary module;
    if (!module.load(settings.module_path, &error)) {
        return fail(error);
    }

    IoPool pool(settings.threads);
    pool.start();

    CounterRegistry counters;
    LinkServer links(pool.first(), settings.links, counters);
    RecorderSet recorders(pool.first(), counters, [&pool]() -> asio::io_context & { return pool.next(); });
    std::atomic<bool> running{false}; // the module and every recorder started
    std::unique_ptr<CtlServer> ctl;
    std::unique_ptr<MetricsServer> metrics;
    int status = 0;
    bool module_started = false;

    // Whatever can keep the host from starting is tried before the working folder is made and
    // the module starts, since the module writes there (its spool): the link port, the
    // recorders' files, the control socket, the metrics port (every path is absolute by now).
    // The control socket and the metrics answer before the module runs (the module's counters
    // are then missing); links are accepted after.
    if (!links.listen(&error)) {
        status = fail(error);
    }
    for (size_t i = 0; status == 0 && i < settings.recorders.size(); ++i) {
        if (!source_can_start(settings.recorders[i], &error)) {
            status = fail(error);
        }
    }
    if (status == 0) {
        ctl = std::make_unique<CtlServer>(
            pool.last(), settings.ctl_socket, counters,
            [&] { return status_json(settings, links, *ctl, metrics.get(), recorders, running.load()); },
            settings.ctl_group);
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
    if (status == 0 && !settings.workdir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(settings.workdir, ec);
        if (::chdir(settings.workdir.c_str()) != 0) {
            status =
                fail("cannot enter the working directory " + settings.workdir + ": " + std::strerror(errno));
        }
    }
    if (status == 0) {
        // A process killed during a settings write leaves its temporary file behind.
        remove_stale_settings_temps();
        if (module.startup() == 0) {
            status = fail("gps_startup failed");
        } else {
            module_started = true;
            HOST_LOG(LOG_LEVEL_PROGRESS, "module %s started, local id %s", settings.module_path.c_str(),
                     settings.local_id.c_str());
            links.start_accepting();
        }
    }
    if (status == 0 && !recorders.start(settings.recorders, &error)) {
        status = fail(error);
    }
    if (status == 0) {
        running = true;
    }
    if (status == 0 && !settings.ready_file.empty()) {
        json_object *st = status_json(settings, links, *ctl, metrics.get(), recorders, true);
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
        notifier.ready(service_status(links, recorders));
        IoProbe probe(pool);
        auto next_watchdog = std::chrono::steady_clock::now();
        for (;;) {
            auto wait = std::chrono::microseconds(1000000);
            if (notifier.watchdog_interval().count() > 0) {
                auto now = std::chrono::steady_clock::now();
                if (now >= next_watchdog) {
                    if (probe.answered_and_post_again()) {
                        notifier.watchdog();
                    }
                    next_watchdog = now + notifier.watchdog_interval() / 2;
                }
                wait = std::min(wait,
                                std::chrono::duration_cast<std::chrono::microseconds>(next_watchdog - now));
            }
            timespec timeout{static_cast<time_t>(wait.count() / 1000000),
                             static_cast<long>(wait.count() % 1000000) * 1000};
            int sig = sigtimedwait(&taken, nullptr, &timeout);
            if (sig == SIGINT || sig == SIGTERM) {
                notifier.stopping();
                HOST_LOG(LOG_LEVEL_PROGRESS, "signal %d: stopping", sig);
                break;
            }
            if (sig == SIGHUP) {
                notifier.reloading();
                std::string outcome = reload_host_config(origin, &configured, recorders);
                // The module reads both settings files again; every patrol window starts over.
                counters.host().commands.fetch_add(1, std::memory_order_relaxed);
                std::string reply = push_settings_command("{\"cmd\":\"update_config\"}");
                reopen_log("SIGHUP", "update_config pushed (the module answered " +
                                         (reply.empty() ? std::string("nothing") : reply) + "), ");
                notifier.ready(outcome + "; " + service_status(links, recorders));
            } else if (sig == SIGUSR1) {
                reopen_log("SIGUSR1", "");
            } else if (sig > 0) {
                HOST_LOG(LOG_LEVEL_PROGRESS, "signal %d (%s): ignored", sig, strsignal(sig));
            } else {
                notifier.status(service_status(links, recorders));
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
    recorders.stop_all();
    links.drain(std::chrono::seconds(2));
    links.stop();
    if (module_started) {
        module.cleanup();
        HOST_LOG(LOG_LEVEL_PROGRESS, "module cleaned up; gps-host ends");
    }
    pool.stop();
    if (!settings.ready_file.empty()) {
        std::remove(settings.ready_file.c_str());
    }
    log_shutdown();
    return status;
}
