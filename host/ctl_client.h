// `gps-host ctl ...`: sends one operator command to a running host and prints the answer.
#pragma once

namespace gps_host {
// argv[0] is "ctl". Returns the process's exit status.
int run_ctl(int argc, char **argv);
} // namespace gps_host
