// The broker of gps-loadbench --publish: Debian's mosquitto started on a free loopback port
// (mqtt), or librdkafka's mock cluster in this process (kafka-mock), and a subscriber that reads
// every fix the module publishes, matched to its sentence by the recorder id and the sequence
// number the generator put into its speed: loss, duplicates, order and the latency from the
// sentence's send to its arrival, taken with the generator's clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace loadbench {

struct PublishTotals {
    uint64_t received = 0;   // messages read
    uint64_t unique = 0;     // distinct fixes among them
    uint64_t duplicates = 0; // a fix again
    uint64_t reordered = 0;  // a device's fix first seen after a later one
    uint64_t unmatched = 0;  // no recorder of the run, or a sequence number never sent
    std::vector<uint32_t> latency_us; // send to arrival, first arrival of each fix
};

class PublishTarget {
  public:
    // mode: "mqtt" or "kafka-mock". sent_at(recorder, seq) gives the send time (steady ns) or 0.
    using SentAt = std::function<int64_t(int recorder, uint64_t seq)>;
    static std::unique_ptr<PublishTarget> make(const std::string &mode, const std::string &dir, int recorders,
                                               SentAt sent_at, std::string *why);
    virtual ~PublishTarget() = default;

    // The module's var/platform/gps_publish.json.
    virtual std::string settings() const = 0;
    // The broker away (stopped, or every mock broker down) and back.
    virtual bool down() = 0;
    virtual bool up() = 0;
    // The broker's own CPU time so far, in seconds (0 for the mock, which runs in this process).
    virtual double broker_cpu_s() const = 0;
    virtual const char *name() const = 0;
    // Stops reading; what was read.
    virtual PublishTotals finish() = 0;
    // Distinct fixes read so far.
    virtual uint64_t unique() const = 0;
};

} // namespace loadbench
