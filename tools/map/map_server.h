// The HTTP side of gps-map: the page, its assets, the event stream, the JSON API (config, stats,
// devices, track) and, when a users file is given, the login in front of all but the assets.
#pragma once

#include <httplib.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "assets.h"
#include "fleet.h"
#include "history.h"
#include "hub.h"
#include "link_state.h"
#include "login.h"
#include "page_feed.h"
#include "page_policy.h"

namespace gps_map {

struct MapContext {
    Fleet *fleet = nullptr;
    Hub *hub = nullptr;
    PageFeed *feed = nullptr;
    LinkState *link = nullptr;
    History *history = nullptr;     // nullptr without --history
    const Assets *assets = nullptr;
    std::optional<TileServer> tiles;
    std::string page_scripts;       // the page's inline scripts as CSP sources
    const Users *users = nullptr;   // nullptr: no login
    Sessions *sessions = nullptr;
    LoginGate *gate = nullptr;
    int keep_days = 0;
    long update_rate = 4;
    std::atomic<uint64_t> *events_per_s = nullptr;
    std::atomic<uint64_t> *events_received = nullptr;
    std::atomic<uint64_t> *link_pipe_high = nullptr; // bytes read and not yet parsed, at most
};

constexpr size_t TRACK_MAX_FIXES = 2000000;
constexpr int64_t TRACK_MAX_RANGE_MS = 31 * 86400000LL;
constexpr int TRACK_EXPORTS_AT_ONCE = 4;

void add_map_routes(httplib::Server &server, MapContext &ctx);

// The counters as /api/stats gives them.
std::string stats_json(const MapContext &ctx);
StatsView stats_view(const MapContext &ctx);

} // namespace gps_map
