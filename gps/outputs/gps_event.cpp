// The position-data event, written without printf: gps_decimal_fixed6 gives the very digits of
// "%f" (those of std::to_chars with chars_format::fixed and precision 6), and the integers need
// no formatting engine.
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
#include "gps_fix.h"
#include "gps_host_list.h"
#include "gps_json_escape.h"
#include "gps_log.h"
#include "gps_registry.h"
#include "gps_stats.h"
#include "gps_text_writer.h"

namespace {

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

    gps_text_writer w(out, cap);
    w.text("{\"event\":");
    w.integer(GPS_EVENT_DATA);
    w.text(",\"time\":");
    w.integer(static_cast<int32_t>(static_cast<uint32_t>(now))); // the low 32 bits, as "%d" shows them
    w.text(",\"obj\":{\"id\":\"");
    gps_json_escaped(w, id, id_len);
    w.text("\",\"Lon\":");
    w.fixed6(fix->longitude);
    w.text(",\"Lat\":");
    w.fixed6(fix->latitude);
    w.text(",\"Status\":");
    w.integer(fix->status);
    w.text(",\"Speed\":");
    w.fixed6(fix->speed);
    w.text(",\"Direction\":");
    w.fixed6(fix->direction);
    w.text(",\"Time\":\"");
    gps_json_escaped(w, fix->time, strnlen(fix->time, sizeof fix->time), true);
    w.text("\"},\"param\":\"0\"}");
    return w.finish();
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
