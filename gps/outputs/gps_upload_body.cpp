// The upload's records and bodies. The JSON text of a batch is written here, byte for byte as
// json-c serialises the array of its objects, without json-c: the objects, their hash tables and
// printf's conversions of doubles cost more than the rest of a post.
#include "gps_upload_body.h"

#include <bit>
#include <cstring>

#include "gps_fix_json.h"
#include "gps_local_time.h"
#include "gps_spool.h"
#include "gps_text_writer.h"

namespace {

// Shifting the value out byte by byte puts the lowest byte first on a host of either byte order,
// so a record's bytes do not depend on the machine that wrote it.
void put64(char *p, uint64_t v)
{
    for (int i = 0; i < 8; ++i) {
        p[i] = static_cast<char>(v >> (8 * i));
    }
}
uint64_t get64(const char *p)
{
    // Starts at the highest byte, p[7], the reverse of put64. Without the cast to unsigned char, a
    // byte of 0x80 or more would be sign-extended where char is signed and would set the bits
    // above it.
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | static_cast<unsigned char>(p[i]);
    }
    return v;
}

// Where the id starts: byte 36, after four doubles and the 32-bit status. Writer and reader both
// use it, and records already on disk depend on it.
constexpr std::size_t ID_AT = 4 * 8 + 4;

// One fix object: { "id": ..., "Time": ... }, with room for an id of escaped bytes.
constexpr std::size_t OBJECT_MAX =
    160 + 5 * GPS_FIX_JSON_NUMBER_MAX + GPS_DEVICE_ID_LEN * GPS_FIX_JSON_ESCAPE_MAX;

// A result of 0 makes gps_upload_body leave the fix out of the batch.
std::size_t fix_object(const gps_upload_fix &fix, char (&out)[OBJECT_MAX])
{
    char time_text[MIN_STR_TIME_LEN];
    gps_local_time_text(fix.now, time_text);
    gps_text_writer w(out, sizeof out);
    w.text("{ \"id\": ");
    gps_json_c_string(w, fix.id);
    w.text(", \"Lon\": ");
    gps_json_c_number(w, fix.longitude);
    w.text(", \"Lat\": ");
    gps_json_c_number(w, fix.latitude);
    w.text(", \"Status\": ");
    w.integer(fix.status);
    w.text(", \"Speed\": ");
    gps_json_c_number(w, fix.speed);
    w.text(", \"Direction\": ");
    gps_json_c_number(w, fix.direction);
    w.text(", \"Time\": ");
    gps_json_c_string(w, time_text);
    w.text(" }");
    return w.finish();
}

} // namespace

std::size_t gps_upload_fix_record(const gps_upload_fix &fix, char (&out)[GPS_UPLOAD_RECORD_MAX])
{
    put64(out, std::bit_cast<uint64_t>(fix.longitude));
    put64(out + 8, std::bit_cast<uint64_t>(fix.latitude));
    put64(out + 16, std::bit_cast<uint64_t>(fix.speed));
    put64(out + 24, std::bit_cast<uint64_t>(fix.direction));
    const auto status = static_cast<uint32_t>(fix.status);
    for (int i = 0; i < 4; ++i) {
        out[32 + i] = static_cast<char>(status >> (8 * i));
    }
    // The id is stored without its terminator, and its length follows from the record's: an id of
    // 5 bytes gives a record of 41.
    const std::size_t id_len = strnlen(fix.id, sizeof fix.id - 1);
    std::memcpy(out + ID_AT, fix.id, id_len);
    return ID_AT + id_len;
}

bool gps_upload_fix_from_record(std::string_view data, int64_t made, gps_upload_fix *fix)
{
    // The first test keeps the subtractions after it from wrapping below zero. An id that would
    // leave no room for the terminator is refused, and so is one with a zero byte inside, which
    // would read back as a shorter id. An empty id passes.
    if (data.size() < ID_AT || data.size() - ID_AT >= sizeof fix->id ||
        std::memchr(data.data() + ID_AT, '\0', data.size() - ID_AT) != nullptr) {
        return false;
    }
    const char *p = data.data();
    fix->longitude = std::bit_cast<double>(get64(p));
    fix->latitude = std::bit_cast<double>(get64(p + 8));
    fix->speed = std::bit_cast<double>(get64(p + 16));
    fix->direction = std::bit_cast<double>(get64(p + 24));
    uint32_t status = 0;
    for (int i = 3; i >= 0; --i) {
        status = (status << 8) | static_cast<unsigned char>(p[32 + i]);
    }
    fix->status = static_cast<int32_t>(status);
    std::memcpy(fix->id, p + ID_AT, data.size() - ID_AT);
    fix->id[data.size() - ID_AT] = '\0';
    fix->now = made;
    return true;
}

// gps_upload_lanes_share_devices relies on the lane being this hash modulo the number of
// connections, so both must change together. The cast makes id bytes above 127 hash alike whether
// char is signed or not.
int gps_upload_lane_of(const char *id, int connections)
{
    uint32_t h = 2166136261u;
    for (const char *p = id; *p != '\0'; ++p) {
        h = (h ^ static_cast<unsigned char>(*p)) * 16777619u;
    }
    return connections > 1 ? static_cast<int>(h % static_cast<uint32_t>(connections)) : 0;
}

bool gps_upload_body(const gps_spool_unit &unit, std::string *body)
{
    body->clear();
    // One record of the first format decides the whole unit: its data is already a complete body,
    // so nothing is added to it.
    for (const gps_spool_record &r : unit.records) {
        if (r.kind == GPS_SPOOL_KIND_FIRST_FORMAT) {
            body->assign(r.data);
            return !body->empty();
        }
    }
    std::string json = "[ ";
    int count = 0;
    for (const gps_spool_record &r : unit.records) {
        gps_upload_fix fix{};
        if (r.kind != GPS_UPLOAD_RECORD_FIX || !gps_upload_fix_from_record(r.data, r.made, &fix)) {
            continue;
        }
        char object[OBJECT_MAX];
        const std::size_t len = fix_object(fix, object);
        if (len == 0) {
            continue;
        }
        // Counts only the objects written, so "size=" matches the array's length even when records
        // were skipped.
        if (count++ > 0) {
            json += ", ";
        }
        json.append(object, len);
    }
    if (count == 0) {
        return false;
    }
    json += " ]";
    // Each byte of the JSON text grows to three at most. The fixed parts take 5 + 7 + 11 = 23
    // bytes, which leaves 9 for the digits of the count.
    body->reserve(32 + json.size() * 3);
    body->append("size=");
    body->append(std::to_string(count));
    body->append("&param=");
    gps_form_urlencode_append(json, body);
    *body += "&Reserved=1";
    return true;
}

void gps_form_urlencode_append(std::string_view text, std::string *out)
{
    // text must not be a view of *out, which may move its bytes as it grows.
    static const char HEX[] = "0123456789ABCDEF";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                c == '*' || c == '-' || c == '.' || c == '_';
        if (unreserved) {
            *out += static_cast<char>(c);
        } else if (c == ' ') {
            *out += '+';
        } else {
            // The high half of the byte comes first: '{' is 0x7B and becomes "%7B".
            const char esc[3] = {'%', HEX[c >> 4], HEX[c & 0x0F]};
            out->append(esc, 3);
        }
    }
}

std::string gps_form_urlencode(std::string_view text)
{
    std::string out;
    out.reserve(text.size() * 3);
    gps_form_urlencode_append(text, &out);
    return out;
}
