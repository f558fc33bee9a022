// The position-data event, written without printf: std::to_chars with chars_format::fixed and
// precision 6 gives the very digits of "%f", and the integers need no formatting engine.
//
// The text is that of the format
//   {"event":%d,"time":%d,"obj":{"id":"%s","Lon":%f,"Lat":%f,"Status":%d,"Speed":%f,
//    "Direction":%f,"Time":"%s"},"param":"0"}
// except that in "id" and "Time" a double quote, a backslash and bytes below 0x20 are escaped,
// and in "Time" bytes above 0x7E too, so that neither a recorder's identifier nor a garbled time
// field can break the JSON (the identifier keeps its other bytes as they are).
#include "gps_event.h"

#include <charconv>
#include <cstring>

#include "gps_clock.h"
#include "gps_delivery.h"
#include "gps_json_escape.h"
#include "gps_log.h"
#include "gps_stats.h"
#include "gps_nmea.h"
#include "gps_registry.h"

namespace {

// Appends to a bounded buffer; once something did not fit, nothing more is written.
class bounded_writer {
  public:
    bounded_writer(char *out, std::size_t cap) : p_(out), end_(out + cap) {}

    void text(const char *s, std::size_t n)
    {
        if (!room(n)) {
            return;
        }
        std::memcpy(p_, s, n);
        p_ += n;
    }
    template <std::size_t N> void literal(const char (&s)[N]) { text(s, N - 1); }

    void integer(int32_t v) { put(std::to_chars(p_, end_, v)); }
    void fixed6(double v) { put(std::to_chars(p_, end_, v, std::chars_format::fixed, 6)); }

    void escaped(const char *s, std::size_t n, bool high_bytes = false)
    {
        for (std::size_t i = 0; i < n && ok_; ++i) {
            char esc[GPS_JSON_ESCAPE_MAX];
            text(esc, gps_json_escape_byte(static_cast<unsigned char>(s[i]), esc, high_bytes));
        }
    }

    // The length written, with its NUL added, or 0 when the text did not fit.
    std::size_t finish(char *start)
    {
        if (!room(1)) {
            if (end_ > start) {
                *start = '\0';
            }
            return 0;
        }
        *p_ = '\0';
        return static_cast<std::size_t>(p_ - start);
    }

  private:
    bool room(std::size_t n)
    {
        if (ok_ && static_cast<std::size_t>(end_ - p_) >= n) {
            return true;
        }
        ok_ = false;
        return false;
    }
    void put(std::to_chars_result r)
    {
        if (!ok_ || r.ec != std::errc()) {
            ok_ = false;
            return;
        }
        p_ = r.ptr;
    }

    char *p_;
    char *const end_;
    bool ok_ = true;
};

// The largest event: the fixed text, an identifier and a time text whose every byte needs six
// characters, and four numbers of the widest "%f" form (sign, 309 digits, point, 6 decimals).
constexpr std::size_t EVENT_BUF_LEN =
    128 + 6 * GPS_DEVICE_ID_LEN + 6 * sizeof(gpsvalue::time) + 4 * (1 + 309 + 1 + 6) + 2 * 11;

} // namespace

std::size_t gps_format_data_event(char *out, std::size_t cap, const gpsvalue *fix, int64_t now)
{
    if (out == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "out == NULL");
        return 0;
    }
    if (fix == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "fix == NULL");
        if (cap > 0) {
            *out = '\0';
        }
        return 0;
    }
    const char *id = fix->device != nullptr ? fix->device->id : "";
    const std::size_t id_len = strnlen(id, GPS_DEVICE_ID_LEN);

    bounded_writer w(out, cap);
    w.literal("{\"event\":");
    w.integer(GPS_EVENT_DATA);
    w.literal(",\"time\":");
    w.integer(static_cast<int32_t>(static_cast<uint32_t>(now))); // the low 32 bits, as "%d" shows them
    w.literal(",\"obj\":{\"id\":\"");
    w.escaped(id, id_len);
    w.literal("\",\"Lon\":");
    w.fixed6(fix->longitude);
    w.literal(",\"Lat\":");
    w.fixed6(fix->latitude);
    w.literal(",\"Status\":");
    w.integer(fix->status);
    w.literal(",\"Speed\":");
    w.fixed6(fix->speed);
    w.literal(",\"Direction\":");
    w.fixed6(fix->direction);
    w.literal(",\"Time\":\"");
    w.escaped(fix->time, strnlen(fix->time, sizeof fix->time), true);
    w.literal("\"},\"param\":\"0\"}");
    return w.finish(out);
}

void gps_sender_broadcast(const gpsvalue *fix)
{
    if (fix == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "fix == NULL");
        return;
    }
    char text[EVENT_BUF_LEN];
    const std::size_t n = gps_format_data_event(text, sizeof text, fix, gps_clock_now());
    if (n == 0) {
        GPS_LOG(LOG_LEVEL_FAILURE, "n == 0");
        return;
    }
    if (!gps_broadcast_data(fix->device, text, static_cast<uint32_t>(n + 1))) {
        GPS_LOG(LOG_LEVEL_FAILURE, "!gps_broadcast_data()");
        return;
    }
    gps_stat_add(gps_stat::events_sent);
}
