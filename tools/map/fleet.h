// What gps-map knows about the fleet: each device's last fix and short track, which devices have
// gone quiet, and the out-of-range events. Every change comes back as a message (one JSON text)
// for the pages watching; a page that joins gets the whole picture with snapshot().
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

class Fleet {
  public:
    explicit Fleet(FleetLimits limits) : limits_(limits) {}

    // The data of a position event ({"event":12,...,"obj":{...}}) or of an out-of-range
    // broadcast ({"event":96,...}), as JSON text. Returns the message for the pages, or nothing
    // when the text is not one of these or is refused (counted; *refusal names the condition).
    std::optional<std::string> apply(const std::string &data_json, Clock::time_point now, std::string *refusal);

    // Devices whose last fix is quiet_after old or more and were not yet reported so: one message
    // each.
    std::vector<std::string> sweep(Clock::time_point now);

    // The link to the host: "connecting", "logged in", "subscribed", "closed: ...".
    std::string set_link(const std::string &state);

    std::string snapshot(Clock::time_point now) const;
    Counters counters() const;

  private:
    struct Point {
        double lat, lon;
    };
    struct Device {
        bool has_fix = false;
        double lat = 0, lon = 0, speed = 0, course = 0;
        int status = 0;
        std::string fix_time; // the receiver's UTC time text
        Clock::time_point received{};
        bool quiet = false;
        uint64_t outrange = 0;
        int64_t last_outrange_time = 0;
        std::deque<Point> track;
    };
    struct Outrange {
        std::string id;
        int64_t time;
    };

    Device *device(const std::string &id, std::string *refusal); // created when there is room
    std::string device_json(const std::string &id, const Device &d, Clock::time_point now, bool with_track) const;

    const FleetLimits limits_;
    mutable std::mutex mu_;
    std::map<std::string, Device> devices_;
    std::deque<Outrange> outrange_;
    std::string link_ = "connecting";
    Counters counters_;
};

} // namespace gps_map
