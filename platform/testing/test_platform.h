// Test support over the platform stand-in: links that record what the module sends them, log
// capture with exact messages and levels, request builders, a controllable module binding.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "msg_service.h"

namespace gps_test {

// A package as a peer received it, decoded from its encoded bytes.
class DecodedPackage {
  public:
    explicit DecodedPackage(std::vector<uint8_t> bytes); // throws std::runtime_error if invalid
    uint8_t code() const;
    uint8_t head(int i) const;
    uint32_t size() const;
    bool has_attr(uint8_t type) const;
    std::vector<uint8_t> attr(uint8_t type) const; // data of the first attribute of that type
    std::string text(uint8_t type) const;          // data up to its first NUL
    uint32_t u32(uint8_t type) const;              // little-endian value at the attribute's start
    int attr_count() const;
    const std::vector<uint8_t> &bytes() const { return bytes_; }

  private:
    std::vector<uint8_t> bytes_;
};

// An open link whose sends are recorded. Destroying it delivers the close event if it was not
// delivered yet, then releases the link.
class TestLink {
  public:
    TestLink();
    ~TestLink();
    TestLink(const TestLink &) = delete;
    TestLink &operator=(const TestLink &) = delete;

    mslink_t *link() const { return link_; }
    bool read(const std::vector<uint8_t> &package_bytes); // delivers a read event
    void close();                                         // delivers the close event
    void fail_sends(bool fail);                           // sends are refused while set

    std::vector<DecodedPackage> sent() const;
    std::size_t sent_count() const;
    void clear_sent();
    bool wait_for_sent(std::size_t n, std::chrono::milliseconds timeout) const;

  private:
    struct State;
    State *state_;
    mslink_t *link_;
};

// Encoded requests as a peer sends them.
std::vector<uint8_t> login_request(const std::string &dev_id, uint16_t kind, uint8_t seq_hi = 0x12,
                                   uint8_t seq_lo = 0x34);
std::vector<uint8_t> send_request(uint8_t seq_hi = 0x12, uint8_t seq_lo = 0x34);
std::vector<uint8_t> cmd_request(const std::string &json, uint32_t serial = 7, uint8_t seq_hi = 0x12,
                                 uint8_t seq_lo = 0x34);

struct LogLine {
    int level;        // 0 for a multi-part line
    std::string file; // source file base name; empty for a multi-part line
    int line;
    std::string message; // the formatted message; for a multi-part line, its pieces after the date
};

// Captures every log line written while it lives (and still writes them to the configured
// destination when echo is set).
class LogCapture {
  public:
    explicit LogCapture(bool echo = false);
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<LogLine> lines() const;
    bool contains(int level, std::string_view message) const; // a line with exactly that message
    int count(int level, std::string_view message) const;
    bool contains_text(std::string_view fragment) const; // any line whose message contains it
    void clear();
    // Waits until a line with exactly that level and message was captured.
    bool wait_for(int level, std::string_view message, std::chrono::milliseconds timeout) const;

  private:
    struct State;
    State *state_;
    int hook_id_;
};

// Broadcasts (ms_broadcast_data) go to every open link; this records them as well.
class BroadcastCapture {
  public:
    BroadcastCapture();
    ~BroadcastCapture();
    struct Broadcast {
        int kind;
        std::string text;
        uint32_t len;
        uint8_t flag;
    };
    BroadcastCapture(const BroadcastCapture &) = delete;
    BroadcastCapture &operator=(const BroadcastCapture &) = delete;
    std::vector<Broadcast> broadcasts() const;

  private:
    struct State;
    State *state_;
    int observer_id_;
};

// Resets the stand-in's fault injection (message service and OS support) when it goes out of
// scope, so a failing test cannot leave faults armed for the next one.
class ScopedFaultReset {
  public:
    ScopedFaultReset() = default;
    ~ScopedFaultReset();
    ScopedFaultReset(const ScopedFaultReset &) = delete;
    ScopedFaultReset &operator=(const ScopedFaultReset &) = delete;
};

// A temporary working directory for the test's lifetime (the module reads its settings files
// relative to the working directory).
class ScopedWorkDir {
  public:
    ScopedWorkDir();
    ~ScopedWorkDir();
    const std::string &path() const { return path_; }

  private:
    std::string path_;
    std::string previous_;
};

} // namespace gps_test
