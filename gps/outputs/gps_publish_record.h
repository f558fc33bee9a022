// The form of a publisher's spool record: the messages the publisher took from the hand-off in
// one turn, for one backend, in the order they were made. Each message keeps its kind, its key
// (the device identifier) and its value (the text the broker receives), so a record read back
// after a restart is sent exactly as it would have been.
//
// Layout, little-endian: the message count (4 bytes), then per message its kind (1 byte), the
// key's length (1 byte), the value's length (4 bytes), the key and the value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class gps_publish_kind : uint8_t { fix = 0, event = 1 };

struct gps_publish_message {
    gps_publish_kind kind;
    std::string key;
    std::string value;
    int64_t handed_us; // steady-clock moment the worker handed it over; 0 for one read back
};

// The bounds of one record: a record is closed when either is reached.
constexpr std::size_t GPS_PUBLISH_RECORD_MESSAGES = 1024;
constexpr std::size_t GPS_PUBLISH_RECORD_BYTES = 256 * 1024;
// The longest value a record takes (a fix's text is a few hundred bytes).
constexpr std::size_t GPS_PUBLISH_VALUE_MAX = 64 * 1024;

class gps_publish_record_writer {
  public:
    // Starts a record (an empty one is 4 bytes).
    void clear();
    // false (and nothing added) when the key is over 255 bytes or the value over its bound.
    bool add(gps_publish_kind kind, std::string_view key, std::string_view value);
    std::size_t count() const { return count_; }
    std::size_t size() const { return body_.size(); }
    bool full() const { return count_ >= GPS_PUBLISH_RECORD_MESSAGES || body_.size() >= GPS_PUBLISH_RECORD_BYTES; }
    const std::string &body();

  private:
    std::string body_ = std::string(4, '\0');
    uint32_t count_ = 0;
};

// The messages of a record, appended to out; false when the body is not a whole record of this
// form (nothing is appended then).
bool gps_publish_record_read(std::string_view body, std::vector<gps_publish_message> *out);
