#include "replay_options.h"

#include "gps_version.h"
#include "nvr_host.h"

gps_cli::Parsed parse_replay_args(const std::vector<std::string> &args, ReplayOptions *o)
{
    CLI::App app{"Loads the module by path as the platform does, logs one link in as a GPS client, subscribes it "
                 "to a recorder, pushes a capture through the module as that recorder's receiver output and "
                 "prints every package the link receives, one per line.",
                 "gps-replay"};
    gps_cli::apply_conventions(app, gps_version_line("gps-replay"));
    app.add_option("--capture", o->capture, "the NMEA capture to replay (required; '#' lines are skipped, lines are sent with CR LF)")
        ->type_name("FILE")
        ->required();
    app.add_option("--piece", o->piece, "bytes per pushed piece (default 64)")
        ->type_name("N")
        ->check(gps_cli::count_in(1, 4096));
    app.add_option("--rate", o->rate, "sentences per second, 0 for as fast as possible (default 20)")
        ->type_name("R")
        ->check(gps_cli::number_in(0, 1e9));
    app.add_option("--device", o->device, "the recorder's identifier (default NVR-DEMO-01)")
        ->type_name("ID")
        ->check(CLI::Validator(
            [](const std::string &v) -> std::string {
                return v.size() < NVR_HOST_ID_LEN
                           ? ""
                           : "is at most " + std::to_string(NVR_HOST_ID_LEN - 1) + " characters, not \"" + v + "\"";
            },
            ""));
    app.add_option("--module", o->module, "the module library (default " + o->module + ")")->type_name("PATH");
    app.add_option("--drain-ms", o->drain_ms, "how long to wait for output after the capture (default 2500)")
        ->type_name("MS")
        ->check(gps_cli::count_in(0, 600000));
    app.add_option("--log", o->log, "append the module's log to FILE instead of standard error")->type_name("FILE");
    return gps_cli::parse(app, args);
}
