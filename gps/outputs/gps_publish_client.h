// What the publisher asks of a broker's client library: take a message, report each message's
// outcome later, tell whether the broker is reached. The Kafka client (librdkafka) and the MQTT
// client (libmosquitto) implement it; both do their network work on threads of their library.
//
// Used by the publisher thread only, except the wake function, which a client calls from its
// library's threads when it has reports to collect.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "gps_publish_record.h"

enum class gps_publish_outcome : uint8_t {
    confirmed,         // the broker has it (Kafka delivery report, PUBACK/PUBCOMP, QoS 0 written)
    failed_timeout,    // not confirmed in time; sent again
    failed_refused,    // refused by the broker for now (not authorised, quota, no leader); sent again
    failed_connection, // lost with the connection; sent again
    failed_other,      // the client failed otherwise (no memory, its state); sent again
    dropped_refused,   // refused for good (too large, malformed topic): sending it again cannot help
};

struct gps_publish_report {
    uint64_t seq; // the number the publisher gave the message when it was sent
    gps_publish_outcome outcome;
    int code; // the library's code, for the log
};

// taken: the library has it; busy: it cannot take more now (its queue is full, or no connection
// for a message it would lose), try again at the next turn; failed: not taken for a reason that
// may pass, try again after a back-off; refused: it can never be sent.
enum class gps_publish_send { taken, busy, failed, refused };

class gps_publish_client {
  public:
    virtual ~gps_publish_client() = default;

    // Hands one message to the library.
    virtual gps_publish_send send(uint64_t seq, const gps_publish_message &message) = 0;
    // Moves the reports of finished messages into out, in the order the library gave them.
    virtual void collect(std::vector<gps_publish_report> *out) = 0;
    // The broker is reached (as the library last knew).
    virtual bool connected() const = 0;
    // The client cannot be used again (a fatal error of the library): the publisher makes a new one.
    virtual bool broken() const = 0;
    // Lets the library finish what it has in flight for up to the given time, then gives up the
    // rest; their reports (failed_connection) are collected afterwards.
    virtual void stop(int drain_ms) = 0;
    // The library's last error, for the log (never a secret).
    virtual const char *describe(int code) const = 0;
};
