/*
 * Turns the arguments of gps-loadbench into a LoadbenchOptions. The options are first declared on
 * one CommandLine, each with a pointer to the variable it fills and, where its values are limited,
 * a check; a single parse call then does the work. The checks written here take the value's text
 * and return an error text, which is empty when the value is good. Two things are settled only
 * after the parse, and only when its result is a run: whether the upload was asked for, and the
 * two numbers of the publish outage.
 */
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
    // The %c at the end of each pattern catches trailing text: it must stay unfilled, so the
    // expected count excludes it. "down:5:3" converts two values and passes, while "down:5:3x"
    // converts three and is refused. "status:99" converts its one value but fails the range test.
    // A form with a missing number converts too few values and is refused as well.
    bool ok = v == "normal" || v == "hang" ||
              (std::sscanf(v.c_str(), "status:%d%c", &code, &end) == 1 && code >= 100 && code <= 599) ||
              (std::sscanf(v.c_str(), "delay:%ld%c", &ms, &end) == 1 && ms >= 0) ||
              (std::sscanf(v.c_str(), "down:%lf:%lf%c", &at, &span, &end) == 2 && at >= 0 && span >= 0);
    return ok ? "" : "is normal, hang, status:CODE, delay:MS or down:AT:FOR, not \"" + v + "\"";
}

} // namespace

gps_cli::Parsed parse_loadbench_args(const std::vector<std::string> &args, LoadbenchOptions *o)
{
    gps_cli::CommandLine cl("gps-loadbench",
                            "Puts a fleet's load on gps-host and measures what comes out: loss, duplicates, "
                            "push-to-event latency, the host's CPU per thread, its memory and its counters "
                            "(docs/load.md).",
                            gps_version_line("gps-loadbench"));
    // Only the lower bound varies between the counts; the upper one is INT_MAX because the fields
    // are int. The field pointer is handed to the command line, so *o has to stay alive through
    // the parse.
    auto count = [&](const char *name, int *field, int min, const char *help) {
        cl.option(name, field, "N", help, gps_cli::count_in(min, INT_MAX));
    };
    // Fractions are accepted because the fields are double; the limits given are 0 and one million
    // seconds.
    auto seconds = [&](const char *name, double *field, const char *help) {
        cl.option(name, field, "S", help, gps_cli::number_in(0, 1e6));
    };
    count("--recorders", &o->recorders, 0,
          "recorders, each a TCP listening source of the host (default 4096)");
    // The lower limit is above zero, so a rate of 0 is not a way to ask for silence; 0.001 means
    // one sentence in 1000 seconds.
    cl.option("--rate", &o->rate, "HZ", "RMC sentences per recorder and second (default 10)",
              gps_cli::number_in(0.001, 1e6));
    seconds("--duration", &o->duration, "seconds of load (default 10)");
    seconds("--drain", &o->drain, "longest wait for the last events after the load (default 10)");
    count("--subscribers-all", &o->subs_all, 0, "GPS clients subscribed to every recorder (default 1)");
    count("--subscribers-one", &o->subs_one, 0, "GPS clients subscribed to one recorder each (default 0)");
    count("--platform", &o->platform, 0, "platform links (every forwarded fix) (default 0)");
    count("--idle", &o->idle, 0, "logged-in GPS clients that subscribe to nothing (default 0)");
    seconds("--idle-settle", &o->idle_settle,
            "seconds before the host's memory is read with idle links (default 3)");
    count("--interval", &o->interval, 0,
          "the module's forwarding and upload interval, in minutes (default 0)");
    count("--patrols", &o->patrols, 0, "the first N recorders in the module's patrol list (default 0)");
    cl.option("--upload", &o->web_mode, "MODE",
              "start gps-webserver and upload to it: normal, hang, status:CODE, delay:MS, down:AT:FOR "
              "(stopped AT s "
              "into the load for FOR s)",
              check_upload_mode);
    count("--upload-connections", &o->upload_connections, 0,
          "the module's upload connections (default: the module's own)");
    cl.option("--publish", &o->publish, "MODE",
              "the module publishes every fix: mqtt (Debian's mosquitto started here, QoS 1) or kafka-mock "
              "(librdkafka's mock cluster in this process); a subscriber reads every fix back",
              gps_cli::one_of({"mqtt", "kafka-mock"}));
    // Holds the text of --publish-outage until the parse is over, since one option fills one
    // variable and this value has two numbers. It stays empty when the option is absent.
    std::string outage;
    cl.option("--publish-outage", &outage, "AT:FOR",
              "the broker away AT seconds into the load, for FOR seconds",
              [](const std::string &v) -> std::string {
                  double at = 0, span = 0;
                  char end = 0;
                  // Same test as for the upload's down mode: exactly two numbers, neither
                  // negative, with nothing after them. "10:5" passes; "10" gives one conversion
                  // and "10:5s" gives three, so both are refused.
                  return std::sscanf(v.c_str(), "%lf:%lf%c", &at, &span, &end) == 2 && at >= 0 && span >= 0
                             ? ""
                             : "is AT:FOR (seconds), not \"" + v + "\"";
              });
    // At least one thread is required here and for --io-threads, whereas --host-threads accepts 0
    // as "leave it to the host".
    count("--gen-threads", &o->gen_threads, 1, "generator threads (default 2)");
    count("--io-threads", &o->io_threads, 1, "threads reading the clients (default 2)");
    count("--host-threads", &o->host_threads, 0, "the host's I/O threads (default 0: the host's own)");
    // The field is a long, hence LONG_MAX as the limit and no use of the count helper, which takes
    // int fields.
    cl.option("--send-queue-bytes", &o->send_queue_bytes, "N",
              "the host's per-link send queue (default 0: the host's own)", gps_cli::count_in(0, LONG_MAX));
    cl.option("--host-cpus", &o->host_cpus, "LIST",
              "run the host on these CPUs only (e.g. 0-3,8); this tool's own threads then run on the others");
    // 0 is a real request here, so the field's initial -1 is what tells that the option was not
    // given.
    cl.option(
        "--busy", &o->busy, "N",
        "a busy machine: N CPU-bound threads on the host's CPUs (all CPUs without --host-cpus) during the "
        "load and the drain; 0: twice as many as those CPUs",
        gps_cli::count_in(0, INT_MAX));
    // The busy child's own mode, which the tool starts itself.
    cl.option("--burn", &o->burn, "N", "(the busy child's mode: N spinning threads until SIGTERM)",
              gps_cli::count_in(1, INT_MAX));
    cl.option("--burn-cpus", &o->burn_cpus, "LIST", "(the busy child's CPUs)");
    cl.list("--host-arg", &o->host_args, "ARG", "one more argument for gps-host (repeatable)");
    cl.option("--host-bin", &o->host_bin, "PATH", "gps-host (default: next to this tool's build folder)");
    cl.option("--webserver-bin", &o->webserver_bin, "PATH", "gps-webserver (likewise)");
    cl.option("--dir", &o->dir, "DIR", "the run's folder (config, logs), kept; default a temporary one");
    cl.option("--json", &o->json_out, "FILE", "also write the results as one JSON object");
    cl.flag("--check", &o->check,
            "exit 1 unless nothing was lost, no client was cut and the host's counters agree with what was "
            "sent and "
            "received");
    gps_cli::Parsed p = cl.parse(args);
    if (p.kind == gps_cli::Parsed::Kind::run) {
        // web_mode cannot answer this: it holds "normal" both without the option and after
        // "--upload normal".
        o->upload = cl.was_given("--upload");
        if (!outage.empty()) {
            // The check has already accepted this text, so both conversions succeed and the result
            // needs no test. Without an outage publish_down_at keeps its -1, a value the check
            // would never let through.
            std::sscanf(outage.c_str(), "%lf:%lf", &o->publish_down_at, &o->publish_down_for);
        }
    }
    return p;
}
