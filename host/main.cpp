// gps-host: the GPS module running on our platform stand-in. It loads the module's library,
// starts it, puts message-service links on TCP, pushes the recorders' receiver output to it and
// takes operator commands on a control socket; SIGINT or SIGTERM stops it cleanly.
#include <json-c/json.h>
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
#include "module_loader.h"
#include "ms_host.h"
#include "recorder.h"
#include "settings.h"
#include "tcp_links.h"

using namespace gps_host;

namespace {

json_object *status_json(const HostSettings &s, const LinkServer &links, const CtlServer &ctl,
                         const std::vector<std::unique_ptr<Recorder>> &recorders)
{
    json_object *o = json_object_new_object();
    json_object_object_add(o, "pid", json_object_new_int(static_cast<int>(getpid())));
    json_object_object_add(o, "local_id", json_object_new_string(s.local_id.c_str()));
    json_object_object_add(
        o, "links", json_object_new_string((links.address() + ":" + std::to_string(links.port())).c_str()));
    json_object_object_add(o, "ctl_socket", json_object_new_string(ctl.path().c_str()));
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
    if (parsed == 2) {
        std::fputs(error.c_str(), stdout);
        return 0;
    }
    if (parsed != 0) {
        std::fprintf(stderr, "gps-host: %s\n", error.c_str());
        return 1;
    }

    // Signals are taken by sigtimedwait in the main thread only; every thread started from here
    // on inherits the blocked set.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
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
        threads.emplace_back([&io] { io.run(); });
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
        ctl = std::make_unique<CtlServer>(io, settings.ctl_socket, counters,
                                          [&] { return status_json(settings, links, *ctl, recorders); });
        if (!ctl->start(&error)) {
            status = fail(error);
        }
    }
    if (status == 0 && !settings.ready_file.empty()) {
        json_object *st = status_json(settings, links, *ctl, recorders);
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
            int sig = sigtimedwait(&stop_signals, nullptr, &one_second);
            if (sig == SIGINT || sig == SIGTERM) {
                HOST_LOG(LOG_LEVEL_PROGRESS, "signal %d: stopping", sig);
                break;
            }
            log_flush_suppressed();
        }
    }

    // Nothing reaches the module once its sources and links are gone; then it is cleaned up.
    if (ctl) {
        ctl->stop();
    }
    for (auto &r : recorders) {
        r->stop();
    }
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
