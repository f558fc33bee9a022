/*
 * Turns setting text into numbers, endpoints and absolute paths. The three parsers work on local
 * values and write to the caller's outputs only after their checks pass, so a false return leaves
 * the outputs as they were. parse_endpoint splits the text first and hands the port part to
 * parse_uint.
 */
#include "value_parse.h"

#include <cerrno>
#include <cstdlib>

#include "host_log.h"

namespace gps_host {

bool parse_uint(const std::string &s, unsigned long long min, unsigned long long max, unsigned long long *out)
{
    // strtoull by itself would skip leading spaces and take a sign, turning "-1" into a huge
    // count. The limit of 20 is the digit count of 18446744073709551615.
    if (s.empty() || s.size() > 20 || s.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    // strtoull sets errno on overflow but never clears it; 99999999999999999999 passes the length
    // test and is caught this way.
    errno = 0;
    unsigned long long v = std::strtoull(s.c_str(), nullptr, 10);
    if (errno != 0 || v < min || v > max) {
        return false;
    }
    *out = v;
    return true;
}

bool parse_double(const std::string &s, double max, double *out)
{
    char *end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    // Written as !(v >= 0.0) so that NaN, which fails every comparison, is refused along with
    // negatives.
    if (s.empty() || *end != '\0' || !(v >= 0.0) || v > max) {
        return false;
    }
    *out = v;
    return true;
}

bool parse_endpoint(const std::string &text, std::string *host, uint16_t *port)
{
    if (host == nullptr || port == nullptr) {
        HOST_LOG(LOG_LEVEL_FAILURE, "host == NULL || port == NULL");
        return false;
    }
    std::string h, p;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return false;
        }
        // For "[::1]:80" close is 4, so the host is "::1" and the port text starts at 6.
        h = text.substr(1, close - 1);
        p = text.substr(close + 2);
    } else {
        size_t colon = text.rfind(':');
        if (colon == std::string::npos) {
            return false;
        }
        h = text.substr(0, colon);
        p = text.substr(colon + 1);
    }
    unsigned long long v = 0;
    if (h.empty() || p.size() > 5 || !parse_uint(p, 0, 65535, &v)) {
        return false;
    }
    *host = h;
    *port = static_cast<uint16_t>(v);
    return true;
}

std::string absolute_from(const std::string &path, const std::filesystem::path &base)
{
    if (path.empty()) {
        return path;
    }
    std::filesystem::path p(path);
    if (p.is_relative()) {
        // The join and the clean-up work on text alone: "a/../b" under "/srv" gives "/srv/b"
        // without looking at the disk.
        p = base / p;
    }
    return p.lexically_normal().string();
}

} // namespace gps_host
