// A received package as one JSON line, for people and for tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "client_wire.h"

namespace gps_client {

struct Described {
    Kind kind;
    std::string line; // one JSON object, no newline
};

// bytes: one whole package as framed by mp_frame_length.
Described describe_package(const uint8_t *bytes, size_t len);

// The same line in words, for people watching (gps-client --format text).
std::string as_text(const std::string &json_line);

} // namespace gps_client
