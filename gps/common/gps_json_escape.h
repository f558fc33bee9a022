// Texts from outside (a recorder's identifier, a receiver's time field) inside a JSON string of
// an event: a double quote and a backslash get a backslash, bytes below 0x20 become \u00XX, and
// every other byte stays as it is, so ordinary texts come out unchanged. A receiver's text also
// has its bytes above 0x7E escaped as \u00XX (high_bytes), so that it cannot make invalid UTF-8;
// an identifier keeps its bytes, which the platform's peers may read as GBK.
#pragma once

#include <cstddef>
#include <string_view>

#include "gps_text_writer.h"

constexpr std::size_t GPS_JSON_ESCAPE_MAX = 6; // the longest form of one byte: \u00XX

// Writes the form of byte c into out and returns its length (1, 2 or 6).
inline std::size_t gps_json_escape_byte(unsigned char c, char out[GPS_JSON_ESCAPE_MAX], bool high_bytes = false)
{
    static constexpr char hex[] = "0123456789abcdef";
    if (c == '"' || c == '\\') {
        out[0] = '\\';
        out[1] = static_cast<char>(c);
        return 2;
    }
    if (c < 0x20 || (high_bytes && c > 0x7E)) {
        out[0] = '\\';
        out[1] = 'u';
        out[2] = '0';
        out[3] = '0';
        out[4] = hex[c >> 4];
        out[5] = hex[c & 0xF];
        return 6;
    }
    out[0] = static_cast<char>(c);
    return 1;
}

// The n bytes at s, each in its form above, appended to a bounded text.
inline void gps_json_escaped(gps_text_writer &w, const char *s, std::size_t n, bool high_bytes = false)
{
    for (std::size_t i = 0; i < n && w.ok(); ++i) {
        char esc[GPS_JSON_ESCAPE_MAX];
        w.text(std::string_view(esc, gps_json_escape_byte(static_cast<unsigned char>(s[i]), esc, high_bytes)));
    }
}
