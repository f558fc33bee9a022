/*
 * Describes the replay tool's command line: each option is tied to a field of the caller's
 * ReplayOptions, with its help text and, where needed, a check. The result of parsing is returned
 * as it comes.
 */
#include "replay_options.h"

#include "gps_version.h"
#include "nvr_host.h"

gps_cli::Parsed parse_replay_args(const std::vector<std::string> &args, ReplayOptions *o)
{
    gps_cli::CommandLine cl(
        "gps-replay",
        "Loads the module by path as the platform does, logs one link in as a GPS client, "
        "subscribes it to a recorder, pushes a capture through the module as that recorder's "
        "receiver output and prints every package the link receives, one per line.",
        gps_version_line("gps-replay"));
    cl.option("--capture", &o->capture, "FILE",
              "the NMEA capture to replay (required; '#' lines are skipped, lines are sent with CR LF)");
    cl.required("--capture");
    // At least 1, because the loop in replay_main.cpp steps through a sentence by this amount.
    cl.option("--piece", &o->piece, "N", "bytes per pushed piece (default 64)", gps_cli::count_in(1, 4096));
    cl.option("--rate", &o->rate, "R", "sentences per second, 0 for as fast as possible (default 20)",
              gps_cli::number_in(0, 1e9));
    // The check returns empty text for an identifier that fits, else the reason. One byte stays
    // free for the terminating NUL.
    cl.option("--device", &o->device, "ID", "the recorder's identifier (default NVR-DEMO-01)",
              [](const std::string &v) -> std::string {
                  return v.size() < NVR_HOST_ID_LEN ? ""
                                                    : "is at most " + std::to_string(NVR_HOST_ID_LEN - 1) +
                                                          " characters, not \"" + v + "\"";
              });
    // The default is read from *o while the help is built, so o must already hold it.
    cl.option("--module", &o->module, "PATH", "the module library (default " + o->module + ")");
    cl.option("--drain-ms", &o->drain_ms, "MS",
              "how long to wait for output after the capture (default 2500)", gps_cli::count_in(0, 600000));
    cl.option("--log", &o->log, "FILE", "append the module's log to FILE instead of standard error");
    return cl.parse(args);
}
