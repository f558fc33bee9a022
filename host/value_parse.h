// The value forms that the host's settings share: counts, numbers, endpoints and paths, each
// parsed from its whole text, the same way from the command line and from the config file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace gps_host {

// A decimal count from min to max, the whole text (no sign, no spaces).
bool parse_uint(const std::string &text, unsigned long long min, unsigned long long max,
                unsigned long long *out);
// A number from 0 to max, the whole text.
bool parse_double(const std::string &text, double max, double *out);
// "ADDR:PORT" or "[ADDR]:PORT".
bool parse_endpoint(const std::string &text, std::string *host, uint16_t *port);
// A relative path taken from base; "" stays "".
std::string absolute_from(const std::string &path, const std::filesystem::path &base);

} // namespace gps_host
