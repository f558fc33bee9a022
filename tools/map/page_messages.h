// The messages of the pages' event stream, as JSON texts (see docs/map.md, "What it serves").
#pragma once

#include <cstdint>
#include <string>

#include "fleet.h"
#include "link_state.h"

namespace gps_map {

struct StatsView {
    uint64_t events_per_s = 0;
    uint64_t events = 0;
    uint64_t devices = 0;
    uint64_t refused = 0;
    bool history_on = false;
    uint64_t history_recorded = 0, history_queued = 0, history_dropped = 0, history_failed = 0;
};

// A device record; in_snapshot: with its whole "track", else with "append" (the fixes since the
// last update) when it has any.
void append_device(std::string *out, const DeviceView &d, bool in_snapshot);
void append_link(std::string *out, const LinkView &l);

std::string snapshot_message(const FleetSnapshot &s, const LinkView &link, const FleetLimits &limits, int64_t now_ms);
std::string update_message(const FleetChanges &c, int64_t now_ms);
std::string link_message(const LinkView &link, int64_t now_ms);
std::string stats_message(const StatsView &s, int64_t now_ms);

} // namespace gps_map
