/*
 * Builds JSON text by appending to a string the caller owns, so one output can grow through many
 * calls. append_json_string() walks its input and asks utf8_length() about whatever lies beyond
 * ASCII. Fractions travel as integers in millionths, which to_e6() makes from a double and
 * append_e6() prints without floating point.
 */
#include "json_text.h"

#include <cmath>
#include <cstdio>

namespace gps_map {

size_t utf8_length(const std::string &s, size_t i)
{
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    // The high bits of the lead byte give the length: 0xE2 >> 4 is 0xE, so 3. A stray continuation
    // byte such as 0x80 fits no pattern and gives 0.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
        return 0;
    }
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) {
            return 0;
        }
    }
    if (n == 2 && c < 0xC2) {
        return 0; // overlong
    }
    if (n == 3) {
        unsigned cp = ((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
        // Refuses overlong forms and surrogates: ED A0 80 decodes to 0xD800 and gives 0.
        if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return 0;
        }
    }
    if (n == 4) {
        unsigned cp = ((c & 0x07u) << 18) | ((b(i + 1) & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) | (b(i + 3) & 0x3Fu);
        if (cp < 0x10000 || cp > 0x10FFFF) {
            return 0;
        }
    }
    return n;
}

void append_json_string(std::string *out, const std::string &s)
{
    out->push_back('"');
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out->push_back('\\');
            out->push_back(static_cast<char>(c));
            ++i;
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out->append(buf);
            ++i;
        } else if (c < 0x80) {
            out->push_back(static_cast<char>(c));
            ++i;
        } else if (size_t n = utf8_length(s, i)) {
            out->append(s, i, n);
            i += n;
        } else {
            // Only one byte is skipped, so that a valid character right after a broken one is
            // still found.
            out->append("\xEF\xBF\xBD");
            ++i;
        }
    }
    out->push_back('"');
}

void append_e6(std::string *out, int64_t v)
{
    char buf[32];
    // Negating as unsigned also works for the smallest int64_t. The sign is printed apart because
    // the whole part of -500000 is 0 and would lose it: the result is "-0.500000".
    uint64_t a = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    std::snprintf(buf, sizeof buf, "%s%llu.%06llu", v < 0 ? "-" : "", static_cast<unsigned long long>(a / 1000000),
                  static_cast<unsigned long long>(a % 1000000));
    out->append(buf);
}

void append_int(std::string *out, int64_t v)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
    out->append(buf);
}

int64_t to_e6(double v)
{
    return static_cast<int64_t>(std::llround(v * 1e6));
}

} // namespace gps_map
