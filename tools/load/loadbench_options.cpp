#include "loadbench_options.h"

#include <climits>
#include <cstdio>

#include "gps_version.h"

namespace {

// normal, hang, status:CODE, delay:MS or down:AT:FOR.
std::string check_upload_mode(const std::string &v)
{
    int code = 0;
    long ms = 0;
    double at = 0, span = 0;
    char end = 0;
    bool ok = v == "normal" || v == "hang" ||
              (std::sscanf(v.c_str(), "status:%d%c", &code, &end) == 1 && code >= 100 && code <= 599) ||
              (std::sscanf(v.c_str(), "delay:%ld%c", &ms, &end) == 1 && ms >= 0) ||
              (std::sscanf(v.c_str(), "down:%lf:%lf%c", &at, &span, &end) == 2 && at >= 0 && span >= 0);
    return ok ? "" : "is normal, hang, status:CODE, delay:MS or down:AT:FOR, not \"" + v + "\"";
}

} // namespace

gps_cli::Parsed parse_loadbench_args(const std::vector<std::string> &args, LoadbenchOptions *o)
{
    CLI::App app{"Puts a fleet's load on gps-host and measures what comes out: loss, duplicates, push-to-event "
                 "latency, the host's CPU per thread, its memory and its counters (docs/load.md).",
                 "gps-loadbench"};
    gps_cli::apply_conventions(app, gps_version_line("gps-loadbench"));
    auto count = [&](const char *name, int &field, int min, const char *help) {
        app.add_option(name, field, help)->type_name("N")->check(gps_cli::count_in(min, INT_MAX));
    };
    auto seconds = [&](const char *name, double &field, const char *help) {
        app.add_option(name, field, help)->type_name("S")->check(gps_cli::number_in(0, 1e6));
    };
    count("--recorders", o->recorders, 0, "recorders, each a TCP listening source of the host (default 4096)");
    app.add_option("--rate", o->rate, "RMC sentences per recorder and second (default 10)")
        ->type_name("HZ")
        ->check(gps_cli::number_in(0.001, 1e6));
    seconds("--duration", o->duration, "seconds of load (default 10)");
    seconds("--drain", o->drain, "longest wait for the last events after the load (default 10)");
    count("--subscribers-all", o->subs_all, 0, "GPS clients subscribed to every recorder (default 1)");
    count("--subscribers-one", o->subs_one, 0, "GPS clients subscribed to one recorder each (default 0)");
    count("--platform", o->platform, 0, "platform links (every forwarded fix) (default 0)");
    count("--idle", o->idle, 0, "logged-in GPS clients that subscribe to nothing (default 0)");
    seconds("--idle-settle", o->idle_settle, "seconds before the host's memory is read with idle links (default 3)");
    count("--interval", o->interval, 0, "the module's forwarding and upload interval, in minutes (default 0)");
    count("--patrols", o->patrols, 0, "the first N recorders in the module's patrol list (default 0)");
    app.add_option("--upload", o->web_mode,
                   "start gps-webserver and upload to it: normal, hang, status:CODE, delay:MS, down:AT:FOR "
                   "(stopped AT s into the load for FOR s)")
        ->type_name("MODE")
        ->check(CLI::Validator(check_upload_mode, ""));
    count("--gen-threads", o->gen_threads, 1, "generator threads (default 2)");
    count("--io-threads", o->io_threads, 1, "threads reading the clients (default 2)");
    count("--host-threads", o->host_threads, 0, "the host's I/O threads (default 0: the host's own)");
    app.add_option("--send-queue-bytes", o->send_queue_bytes,
                   "the host's per-link send queue (default 0: the host's own)")
        ->type_name("N")
        ->check(gps_cli::count_in(0, LONG_MAX));
    gps_cli::add_list(app, "--host-arg", o->host_args, "one more argument for gps-host (repeatable)")->type_name("ARG");
    app.add_option("--host-bin", o->host_bin, "gps-host (default: next to this tool's build folder)")->type_name("PATH");
    app.add_option("--webserver-bin", o->webserver_bin, "gps-webserver (likewise)")->type_name("PATH");
    app.add_option("--dir", o->dir, "the run's folder (config, logs), kept; default a temporary one")->type_name("DIR");
    app.add_option("--json", o->json_out, "also write the results as one JSON object")->type_name("FILE");
    app.add_flag("--check", o->check,
                 "exit 1 unless nothing was lost, no client was cut and the host's counters agree with what was "
                 "sent and received");
    gps_cli::Parsed p = gps_cli::parse(app, args);
    if (p.kind == gps_cli::Parsed::Kind::run) {
        o->upload = app.count("--upload") > 0;
    }
    return p;
}
