// Decoding an application/x-www-form-urlencoded body into its fields.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace gps_web {
// '+' is a space, %XX a byte; a '%' without two hexadecimal digits stays as it is.
std::string url_decode(const std::string &s);
// The fields in body order (a name may repeat).
std::vector<std::pair<std::string, std::string>> decode_form(const std::string &body);
} // namespace gps_web
