// What gps-map knows about the fleet: each device's last fix and short track, which devices have
// gone quiet, and the out-of-range events.
//
// Threads: the link's reader folds every event in (apply) as it comes; the page feed takes what
// changed a few times a second (take), so that the pages get one folded record per device and
// batch whatever the event rate. Both hold the mutex only to copy plain values.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "map_event.h"

namespace gps_map {

using Clock = std::chrono::steady_clock;

struct FleetLimits {
    size_t max_devices = 4096;
    size_t track_points = 30;        // per device, the last fix included
    size_t outrange_kept = 100;      // the newest out-of-range events
    std::chrono::seconds quiet_after{30};
};

struct Counters {
    uint64_t events = 0;             // position events applied
    uint64_t outrange = 0;           // out-of-range events applied
    uint64_t refused_devices = 0;    // events of a new device beyond max_devices
    uint64_t invalid_events = 0;     // events without the members a fix needs
};

struct TrackPoint {
    int64_t lat_e6, lon_e6;
};

// One device as the pages see it: a copy, formatted outside the fleet's lock.
struct DeviceView {
    std::string id;
    bool has_fix = false;
    int64_t lat_e6 = 0, lon_e6 = 0, speed_e6 = 0, course_e6 = 0;
    int32_t status = 0;
    std::string fix_time;
    int64_t rx_ms = 0;
    bool quiet = false;
    uint64_t outrange = 0;
    int64_t outrange_time = 0;
    // In a snapshot, the whole track (oldest first); in a change, the fixes since the last take.
    std::vector<TrackPoint> track;
};

struct OutrangeView {
    std::string id;
    int64_t time;  // the fix's time of the event (epoch s)
    int64_t rx_ms;
};

struct FleetSnapshot {
    std::vector<DeviceView> devices;   // in the order they were first seen
    std::vector<OutrangeView> outrange; // oldest first
};

struct FleetChanges {
    std::vector<DeviceView> devices;    // each changed device once, as it is now
    std::vector<OutrangeView> outrange; // new since the last take, oldest first
    std::optional<FleetSnapshot> snapshot; // when asked: the whole picture right after the take
    bool empty() const { return devices.empty() && outrange.empty(); }
};

class Fleet {
  public:
    explicit Fleet(FleetLimits limits) : limits_(limits) {}

    // A position or out-of-range event (with its rx_ms). False when it is refused (counted;
    // *refusal names the condition).
    bool apply(const MapEvent &e, Clock::time_point now, std::string *refusal);
    // An event that could not be read (counted).
    void count_invalid();

    // What changed since the last take, devices that have gone quiet by now included; with a
    // snapshot taken in the same instant, so that a page that starts from it misses nothing
    // and gets nothing twice.
    FleetChanges take(Clock::time_point now, bool with_snapshot);

    FleetSnapshot snapshot() const;
    Counters counters() const;
    size_t size() const;
    const FleetLimits &limits() const { return limits_; }

  private:
    struct Device {
        DeviceView view;              // track unused: kept in `track`
        std::deque<TrackPoint> track;
        size_t appended = 0;          // fixes since the last take (at most track_points)
        Clock::time_point received{};
        bool dirty = false;
    };

    Device *device(const std::string &id, std::string *refusal); // created when there is room
    void mark(Device *d);
    FleetSnapshot snapshot_locked() const;

    const FleetLimits limits_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, Device> devices_;
    std::vector<Device *> order_;     // first seen first
    std::vector<Device *> dirty_;
    std::deque<OutrangeView> outrange_;
    size_t outrange_new_ = 0;         // the newest of outrange_ not yet taken
    Counters counters_;
};

} // namespace gps_map
