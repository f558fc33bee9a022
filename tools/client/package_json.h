// A received package as one JSON line, for people and for tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace gps_client {

// The kinds a client tells apart.
enum class Kind { accept, reject, send_res, fix, event, ret, broadcast, other, invalid };

struct Described {
    Kind kind;
    std::string line; // one JSON object, no newline
};

// bytes: one whole package as framed by mp_frame_length.
Described describe_package(const uint8_t *bytes, size_t len);

// The same line in words, for people watching (gps-client --format text).
std::string as_text(const std::string &json_line);

} // namespace gps_client
