/*
 * Splits a form body at '&' and '=', then decodes each name and value on its own. Splitting has to
 * come first: an escaped %26 or %3D inside a value would otherwise act as a separator.
 */
#include "form_decode.h"

namespace gps_web {

namespace {
int hex(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}
} // namespace

std::string url_decode(const std::string &s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            // %4A gives 4 * 16 + 10 = 74, the letter J. The loop's own step passes the '%', so
            // only the two digits are skipped here.
            out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> decode_form(const std::string &body)
{
    std::vector<std::pair<std::string, std::string>> fields;
    size_t pos = 0;
    // After a trailing '&' pos equals the size; that empty piece is dropped and the next pos ends
    // the loop.
    while (pos <= body.size()) {
        size_t amp = body.find('&', pos);
        if (amp == std::string::npos) {
            amp = body.size();
        }
        std::string pair = body.substr(pos, amp - pos);
        if (!pair.empty()) {
            // Only the first '=' splits: a=b=c is the field a with the value b=c.
            size_t eq = pair.find('=');
            if (eq == std::string::npos) {
                fields.emplace_back(url_decode(pair), std::string());
            } else {
                fields.emplace_back(url_decode(pair.substr(0, eq)), url_decode(pair.substr(eq + 1)));
            }
        }
        pos = amp + 1;
    }
    return fields;
}

} // namespace gps_web
