// gps-loadbench's command line.
#pragma once

#include <string>
#include <vector>

#include "gps_cli.h"

struct LoadbenchOptions {
    std::string host_bin;
    std::string webserver_bin;
    std::string dir; // kept when given; else a temporary folder removed at the end
    int recorders = 4096;
    double rate = 10;
    double duration = 10;
    double drain = 10;
    int subs_all = 1;       // GPS clients subscribed to every device
    int subs_one = 0;       // GPS clients subscribed to one device each (round robin)
    int platform = 0;       // platform links
    int idle = 0;           // logged-in GPS clients without subscriptions
    double idle_settle = 3; // seconds before the memory of idle links is read
    int interval = 0;       // the module's interval (minutes) for forwarding and upload
    int patrols = 0;        // the first recorders as patrol devices (the module's patrol list)
    bool upload = false;    // the upload to gps-webserver (else the URL turns it off)
    int upload_connections = 0; // the module's upload "connections" (0: its default)
    std::string web_mode = "normal";
    std::string publish;         // the publisher's broker: mqtt, kafka-mock (empty: off)
    double publish_down_at = -1; // the broker away from this second of the load ...
    double publish_down_for = 0; // ... for this long
    int gen_threads = 2;
    int io_threads = 2;
    int host_threads = 0;
    long send_queue_bytes = 0;
    std::string host_cpus; // the host runs on these CPUs only (this tool on the others)
    int busy = -1;         // CPU-bound threads on the host's CPUs during the load; 0: twice their number
    int burn = -1;         // the busy child's own mode: this many spinning threads until SIGTERM
    std::string burn_cpus;
    std::string json_out;
    bool check = false;
    std::vector<std::string> host_args;
};

// The arguments after the program's name.
gps_cli::Parsed parse_loadbench_args(const std::vector<std::string> &args, LoadbenchOptions *options);
