// The text of /metrics (Prometheus text format 0.0.4, written by prometheus-cpp's serializer):
// the host's counters as `ctl counters` shows them (with recorder, kind and reason labels), the
// module's counters from its "get_gps_stats" reply, both named and described by
// host/metric_table.cpp, and process figures read from /proc.
#pragma once

#include <string>

#include "counters.h"

namespace gps_host {

// module_stats is the module's reply to get_gps_stats (a JSON object, {"ret":0,...} with integer
// members), or "" when the module gave none.
std::string render_metrics(const CounterRegistry &counters, const std::string &module_stats);

} // namespace gps_host
