// Where gps-map's events come from: the host's link (HostLink) or a broker the servers publish
// to (MqttSource). Each runs on a thread of its own until stop().
#pragma once

#include <cstddef>
#include <cstdint>

namespace gps_map {

class EventSource {
  public:
    virtual ~EventSource() = default;
    virtual void run() = 0; // until stop()
    virtual void stop() = 0;
    virtual uint64_t events_received() const = 0;
    // The most bytes read and not yet parsed at once (0 where nothing is buffered).
    virtual size_t pipe_high_water() const = 0;
};

} // namespace gps_map
