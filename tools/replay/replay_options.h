// gps-replay's command line.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "gps_cli.h"

struct ReplayOptions {
    std::string module; // the module library; the caller sets its default
    std::string capture;
    std::string device = "NVR-DEMO-01";
    size_t piece = 64;
    double rate = 20;    // sentences per second; 0: as fast as possible
    int drain_ms = 2500; // the worker sleeps up to a second when its queue is empty
    std::string log;     // the module's log file; empty: standard error
};

// The arguments after the program's name.
gps_cli::Parsed parse_replay_args(const std::vector<std::string> &args, ReplayOptions *options);
