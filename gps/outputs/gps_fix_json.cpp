// The platform fix text, byte for byte as json-c writes it, without building json-c objects:
// per fix and link the objects, their hash table and the printbuf cost more than the rest of the
// forwarding.
#include "gps_fix_json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>
#include <system_error>

#include "gps_decimal.h"
#include "gps_text_writer.h"

namespace {

// json-c's escaping: the short forms for \b \t \n \f \r " \ and /, \u00xx (lowercase) for the
// other bytes below 0x20; DEL and bytes above 0x7F pass unchanged.
void escape(gps_text_writer &w, unsigned char c)
{
    static constexpr char hex[] = "0123456789abcdef";
    char esc[GPS_FIX_JSON_ESCAPE_MAX] = {'\\'};
    std::size_t len = 2;
    switch (c) {
    case '\b':
        esc[1] = 'b';
        break;
    case '\t':
        esc[1] = 't';
        break;
    case '\n':
        esc[1] = 'n';
        break;
    case '\f':
        esc[1] = 'f';
        break;
    case '\r':
        esc[1] = 'r';
        break;
    case '"':
    case '\\':
    case '/':
        esc[1] = static_cast<char>(c);
        break;
    default:
        esc[1] = 'u';
        esc[2] = '0';
        esc[3] = '0';
        esc[4] = hex[c >> 4];
        esc[5] = hex[c & 0xF];
        len = 6;
    }
    w.text(std::string_view(esc, len));
}

} // namespace

// A JSON string as json-c writes it; bytes that pass unchanged are copied in runs.
void gps_json_c_string(gps_text_writer &w, const char *text)
{
    w.text("\"");
    const char *run = text;
    const char *s = text;
    for (; *s != '\0'; ++s) {
        const auto c = static_cast<unsigned char>(*s);
        if (c >= 0x20 && c != '"' && c != '\\' && c != '/') {
            continue;
        }
        w.text(std::string_view(run, static_cast<std::size_t>(s - run)));
        escape(w, c);
        run = s + 1;
    }
    w.text(std::string_view(run, static_cast<std::size_t>(s - run)));
    w.text("\"");
}

void gps_json_c_number(gps_text_writer &w, double value)
{
    char text[GPS_FIX_JSON_NUMBER_MAX];
    w.text(std::string_view(text, gps_fix_json_double(text, sizeof text, value)));
}

std::size_t gps_fix_json_double(char *out, std::size_t size, double value)
{
    std::string_view special;
    if (std::isnan(value)) {
        special = "NaN";
    } else if (std::isinf(value)) {
        special = value > 0 ? "Infinity" : "-Infinity";
    }
    if (!special.empty()) {
        if (size <= special.size()) {
            return 0;
        }
        std::memcpy(out, special.data(), special.size());
        out[special.size()] = '\0';
        return special.size();
    }
    if (size == 0) {
        return 0;
    }
    const std::to_chars_result r = gps_decimal_general17(out, out + size - 1, value);
    if (r.ec != std::errc{}) {
        return 0;
    }
    std::size_t len = static_cast<std::size_t>(r.ptr - out);
    if (std::string_view(out, len).find_first_of(".e") == std::string_view::npos) {
        if (size - 1 - len < 2) {
            return 0;
        }
        out[len++] = '.';
        out[len++] = '0';
    }
    out[len] = '\0';
    return len;
}

std::size_t gps_fix_json_write(char *out, std::size_t size, const gps_fix_json_fields &fields)
{
    if (out == nullptr || size == 0) {
        return 0;
    }
    if (fields.host_id == nullptr || fields.time == nullptr) {
        *out = '\0';
        return 0;
    }
    gps_text_writer w(out, size);
    w.text("{ \"host_id\": ");
    gps_json_c_string(w, fields.host_id);
    w.text(", \"longitude\": ");
    gps_json_c_number(w, fields.longitude);
    w.text(", \"latitude\": ");
    gps_json_c_number(w, fields.latitude);
    w.text(", \"status\": ");
    w.integer(fields.status);
    w.text(", \"speed\": ");
    gps_json_c_number(w, fields.speed);
    w.text(", \"direction\": ");
    gps_json_c_number(w, fields.direction);
    w.text(", \"altitude\": ");
    gps_json_c_number(w, fields.altitude);
    w.text(", \"time\": ");
    gps_json_c_string(w, fields.time);
    w.text(" }");
    return w.finish();
}
