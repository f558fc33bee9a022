// Patrol supervision: loading the patrol list, the window check per fix and the out-of-range
// event.
//
// Threads: gps_sender_check_outrange runs on the worker thread only and writes the records'
// state under the read side of the patrol lock, which is sound because it is the only checker.
// init_outrange_list fills a list that no check sees yet and indexes it by id; the index is
// keyed to the list's address, so it comes into force with the list, in the one pointer store
// the sender makes under the write side, and a check never pairs a list with another's index.
#include "gps_patrol.h"

#include <json-c/json.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>

#include "dvr_time.h"
#include "gps_fix.h"
#include "gps_json_escape.h"
#include "gps_log.h"
#include "gps_patrol_state.h"
#include "gps_publish.h"
#include "gps_registry.h"
#include "json_ext.h"
#include "msg_service.h"

const char *const GPS_PATROL_CONFIG_PATH = "gps_patrol_config.json";

namespace {

constexpr double PI = 3.141592653589793;
constexpr double EARTH_RADIUS_M = 6371229.0;

// The records of one loaded list by id, the first of each id (as a walk from the head finds it).
struct patrol_index {
    std::size_t size; // the list's size when indexed: a list changed since is walked instead
    std::unordered_map<std::string_view, patrol *> by_id;
};

// Indexes of the lists alive: the one in force and one being loaded for an update. The mutex
// guards the map only; an index is immutable once in it and is freed with its list, which the
// sender frees under the write side when it is in force. Never destroyed: a stop may run from
// another static object's destructor.
struct index_registry {
    std::mutex mutex;
    std::unordered_map<const adt_dlist_t *, std::unique_ptr<patrol_index>> by_list;
};

index_registry &indexes()
{
    static index_registry *registry = new index_registry;
    return *registry;
}

void drop_index(const adt_dlist_t *list)
{
    std::unique_ptr<patrol_index> dropped;
    index_registry &r = indexes();
    std::lock_guard<std::mutex> guard(r.mutex);
    auto it = r.by_list.find(list);
    if (it != r.by_list.end()) {
        dropped = std::move(it->second);
        r.by_list.erase(it);
    }
}

// Indexes every record of the list. A node without a record leaves the list unindexed: the
// walk logs it at every lookup.
void build_index(adt_dlist_t *list)
{
    drop_index(list);
    std::unique_ptr<patrol_index> index(new (std::nothrow) patrol_index{});
    if (index == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "index == NULL");
        return;
    }
    bool complete = true;
    adt_dlist_lock(list);
    try {
        index->size = adt_dlist_size(list);
        index->by_id.reserve(index->size);
        for (adt_dlist_node_t *node = adt_dlist_head(list); node != nullptr; node = adt_dlist_next(node)) {
            auto *slot = static_cast<patrol **>(adt_dlist_getdata(node));
            patrol *record = slot != nullptr ? *slot : nullptr;
            if (record == nullptr) {
                complete = false;
                break;
            }
            index->by_id.emplace(std::string_view(record->id), record); // keeps the first
        }
    } catch (const std::bad_alloc &) {
        complete = false;
        GPS_LOG(LOG_LEVEL_FAILURE, "patrol index: bad_alloc");
    }
    adt_dlist_unlock(list);
    if (complete) {
        index_registry &r = indexes();
        std::lock_guard<std::mutex> guard(r.mutex);
        try {
            r.by_list[list] = std::move(index);
        } catch (const std::bad_alloc &) {
            GPS_LOG(LOG_LEVEL_FAILURE, "patrol index: bad_alloc");
        }
    }
}

// The index registered for the list, or null.
const patrol_index *registered_index(const adt_dlist_t *list)
{
    index_registry &r = indexes();
    std::lock_guard<std::mutex> guard(r.mutex);
    auto it = r.by_list.find(list);
    return it != r.by_list.end() ? it->second.get() : nullptr;
}

// The index of the list in force, or null when it has none or changed since it was indexed.
// Each thread keeps the index it found until the list in force is exchanged, so a check takes
// no lock of the registry; the index lives as long as its list, which is freed only after the
// exchange, under the write side the caller's read side excludes.
const patrol_index *index_in_force(adt_dlist_t *list)
{
    struct cached {
        uint64_t generation = 0;
        const patrol_index *index = nullptr;
    };
    thread_local cached t_cached;
    const uint64_t generation = gps_patrol_state_generation();
    if (t_cached.generation != generation) {
        t_cached.index = registered_index(list);
        t_cached.generation = generation;
    }
    const patrol_index *index = t_cached.index;
    return index != nullptr && index->size == adt_dlist_size(list) ? index : nullptr;
}

// The walk for a list without an index.
patrol *walk_for_patrol(adt_dlist_t *list, const char *id)
{
    patrol *found = nullptr;
    adt_dlist_lock(list);
    for (adt_dlist_node_t *node = adt_dlist_head(list); node != nullptr; node = adt_dlist_next(node)) {
        auto *slot = static_cast<patrol **>(adt_dlist_getdata(node));
        patrol *record = slot != nullptr ? *slot : nullptr;
        if (record == nullptr) {
            GPS_LOG(LOG_LEVEL_FAILURE, "patrol == NULL");
            continue;
        }
        if (std::strcmp(record->id, id) == 0) {
            found = record;
            break;
        }
    }
    adt_dlist_unlock(list);
    return found;
}

// The device's record in the list in force. The worker looks a device up once per list: the
// memo is good while the list in force is the one it was made for (an exchange raises the
// generation; records are freed only with their list, after an exchange).
patrol *patrol_of(gps_device *device, adt_dlist_t *list)
{
    const uint64_t generation = gps_patrol_state_generation();
    const std::size_t size = adt_dlist_size(list);
    if (device->patrol_memo_generation == generation && device->patrol_memo_list_size == size) {
        return device->patrol_memo;
    }
    patrol *record = gps_sender_find_patrol(device->id);
    device->patrol_memo = record;
    device->patrol_memo_generation = generation;
    device->patrol_memo_list_size = size;
    return record;
}

// Reads one entry of "patrolHosts" and appends its record; 0 stops the loading.
int add_patrol_entry(adt_dlist_t *list, json_object *entry, json_object *jso_file)
{
    const char *id = json_object_get_field_string(entry, "devId");
    if (id == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "id == NULL");
        return 0;
    }
    if (std::strlen(id) >= static_cast<std::size_t>(GPS_PATROL_ID_LEN)) {
        GPS_LOG(LOG_LEVEL_FAILURE, "strlen(id) >= GPS_PATROL_ID_LEN");
        return 0;
    }
    const int outtime = json_object_get_field_int(entry, "supervisorTime", 0);
    const int outrange = json_object_get_field_int(entry, "supervisorScope", 0);
    const int drift_speed = json_object_get_field_int(entry, "driftSpeed", 0);
    if (outtime <= 0 || outrange <= 0 || drift_speed < 0) {
        GPS_LOG(LOG_LEVEL_FAILURE, "outtime <= 0 || outrange <= 0 || drift_speed < 0");
        return 0;
    }
    if (drift_speed > static_cast<double>(outrange) / static_cast<double>(outtime)) {
        GPS_LOG(LOG_LEVEL_FAILURE, "drift_speed > (double)outrange/(double)outtime");
        return 0;
    }
    auto *record = static_cast<patrol *>(std::calloc(1, sizeof(patrol)));
    if (record == nullptr) {
        json_object_put(jso_file);
        GPS_FATAL("patrol == NULL");
    }
    std::memcpy(record->id, id, std::strlen(id) + 1);
    record->outtime = outtime;
    record->outrange = outrange;
    record->drift_speed = drift_speed;

    adt_dlist_lock(list);
    const adt_dlist_node_t *node = adt_dlist_add(list, nullptr, &record);
    adt_dlist_unlock(list);
    if (node == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "adt_dlist_add(list, 0, &record) == NULL");
        std::free(record);
        return 0;
    }
    return 1;
}

// The out-of-range event: the fixed text, two integers and an identifier whose every byte
// needs six characters; far below what a package carries.
constexpr std::size_t OUTRANGE_EVENT_LEN = 64 + 6 * GPS_PATROL_ID_LEN;
static_assert(OUTRANGE_EVENT_LEN < MP_MAX_DATA_LEN);

int32_t wrap32(int64_t v)
{
    return static_cast<int32_t>(static_cast<uint32_t>(v));
}

// The end of a window: the device covered its distance, stood still or moved too little.
void end_window(patrol *record, int64_t t)
{
    if (std::trunc(record->distance) >= record->outrange) {
        record->drift_alarm = 0;
    } else {
        const double speed = record->distance / record->elapsed;
        if (record->drift_speed > speed) {
            // Standing still is reported once, until a window ends otherwise.
            if (record->drift_alarm == 0) {
                gps_sender_send_outrange_event(t, record->id);
                record->drift_alarm = 1;
            }
        } else {
            gps_sender_send_outrange_event(t, record->id);
            record->drift_alarm = 0;
        }
    }
    record->elapsed = 0;
    record->distance = 0.0;
}

int load_list(adt_dlist_t *list)
{
    json_object *jso_file = json_object_from_file_ex(GPS_PATROL_CONFIG_PATH);
    if (jso_file == nullptr) {
        GPS_LOG(LOG_LEVEL_PROGRESS, "is_error gps_patrol_config.json");
        return 0;
    }
    json_object *jso_file_hosts = json_object_object_get(jso_file, "patrolHosts");
    if (jso_file_hosts == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "jso_file_hosts == NULL");
        json_object_put(jso_file);
        return 0;
    }
    if (!json_object_is_type(jso_file_hosts, json_type_array)) {
        GPS_LOG(LOG_LEVEL_FAILURE, "!json_object_is_type(jso_file_hosts, json_type_array)");
        json_object_put(jso_file);
        return 0;
    }
    int result = 1;
    const std::size_t count = json_object_array_length(jso_file_hosts);
    for (std::size_t i = 0; i < count; ++i) {
        if (!add_patrol_entry(list, json_object_array_get_idx(jso_file_hosts, i), jso_file)) {
            result = 0;
            break;
        }
    }
    json_object_put(jso_file);
    return result;
}

} // namespace

int init_outrange_list(adt_dlist_t *list)
{
    if (list == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "list == NULL");
        return 0;
    }
    const int result = load_list(list);
    build_index(list);
    return result;
}

patrol *gps_sender_find_patrol(const char *id)
{
    if (id == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "id == NULL");
        return nullptr;
    }
    adt_dlist_t *list = gps_sender_patrol_list();
    if (list == nullptr) {
        return nullptr;
    }
    if (const patrol_index *index = index_in_force(list)) {
        const auto it = index->by_id.find(std::string_view(id));
        return it != index->by_id.end() ? it->second : nullptr;
    }
    return walk_for_patrol(list, id);
}

void gps_sender_check_outrange(const gpsvalue *fix)
{
    if (fix == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "!gpsvalue == NULL");
        return;
    }
    if (fix->device == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "fix->device == NULL");
        return;
    }
    os_rwlock_t *rwlock = gps_sender_patrol_rwlock();
    if (rwlock == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "rwlock == NULL");
        return;
    }
    gps_patrol_read_guard guard(rwlock);
    adt_dlist_t *list = gps_sender_patrol_list();
    patrol *record = list != nullptr ? patrol_of(fix->device, list) : nullptr;
    if (record == nullptr) {
        // Most devices are no patrol devices: the lowest level, or a healthy server's log fills.
        GPS_LOG(LOG_LEVEL_PROGRESS, "patrol == NULL");
        return;
    }
    const int64_t t = gps_patrol_utc_time(fix->time);
    if (record->last_lon == 0.0 && record->last_lat == 0.0) {
        record->last_lon = fix->longitude;
        record->last_lat = fix->latitude;
        record->last_time = t;
        return;
    }
    const int32_t hop =
        gps_patrol_hop_meters(record->last_lon, record->last_lat, fix->longitude, fix->latitude);
    const int32_t dt = wrap32(t - record->last_time);
    record->last_lon = fix->longitude;
    record->last_lat = fix->latitude;
    record->last_time = t;
    record->elapsed = wrap32(int64_t{record->elapsed} + dt);
    record->distance += hop;
    if (record->elapsed >= record->outtime) {
        end_window(record, t);
    }
}

std::size_t gps_outrange_event_text(char *out, std::size_t size, int64_t t, const char *id)
{
    gps_text_writer w(out, size);
    w.text("{\"event\":");
    w.integer(GPS_EVENT_OUTRANGE);
    w.text(",\"time\":");
    w.integer(wrap32(t));
    w.text(",\"obj\":{\"id\":\"");
    gps_json_escaped(w, id, std::strlen(id));
    w.text("\"}}");
    return w.finish();
}

int gps_sender_send_outrange_event(int64_t t, const char *id)
{
    if (id == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "NULL == id");
        return 0;
    }
    // The identifier is a patrol record's, which the loading bounds.
    if (strnlen(id, GPS_PATROL_ID_LEN) >= static_cast<std::size_t>(GPS_PATROL_ID_LEN)) {
        GPS_LOG(LOG_LEVEL_FAILURE, "strlen(id) >= GPS_PATROL_ID_LEN");
        return 0;
    }
    char text[OUTRANGE_EVENT_LEN];
    const std::size_t len = gps_outrange_event_text(text, sizeof text, t, id);
    if (len == 0) {
        GPS_LOG(LOG_LEVEL_FAILURE, "len >= MP_MAX_DATA_LEN");
        return 0;
    }
    gps_publish_event(t, id); // the publisher builds the same text on its own thread
    if (!ms_broadcast_data(1, text, static_cast<uint32_t>(len + 1), 1)) {
        GPS_LOG(LOG_LEVEL_FAILURE, "!ms_broadcast_data()");
        return 0;
    }
    return 1;
}

void gps_patrol_list_free(adt_dlist_t *list)
{
    if (list == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "list == NULL");
        return;
    }
    drop_index(list);
    adt_dlist_lock(list);
    adt_dlist_node_t *node = adt_dlist_head(list);
    while (node != nullptr) {
        auto *slot = static_cast<patrol **>(adt_dlist_getdata(node));
        if (slot != nullptr) {
            std::free(*slot);
        }
        node = adt_dlist_delete_ex(list, node);
    }
    adt_dlist_unlock(list);
    adt_dlist_destroy(list);
}

int32_t gps_patrol_hop_meters(double last_lon, double last_lat, double lon, double lat)
{
    const double m = ((last_lat + lat) / 2.0) * PI / 180.0;
    const double x = (lon - last_lon) * PI * EARTH_RADIUS_M * std::cos(m) / 180.0;
    const double y = (lat - last_lat) * PI * EARTH_RADIUS_M / 180.0;
    const double hop = std::sqrt(x * x + y * y);
    // Garbage coordinates must not turn into an out-of-range conversion.
    if (!(hop >= 0.0)) {
        return 0;
    }
    if (hop >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
        return std::numeric_limits<int32_t>::max();
    }
    return static_cast<int32_t>(hop);
}

int64_t gps_patrol_utc_time(const char *text)
{
    if (text == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "text == NULL");
        return 0;
    }
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    // The module's own time texts have exactly this layout: read them digit by digit, which is
    // what sscanf gives for them; anything else goes through sscanf itself.
    static constexpr char LAYOUT[] = "dddd-dd-dd dd:dd:dd";
    bool plain = true;
    for (std::size_t i = 0; i < sizeof LAYOUT; ++i) {
        const char c = text[i];
        const char want = LAYOUT[i];
        if (want == 'd' ? !(c >= '0' && c <= '9') : c != want) {
            plain = false;
            break;
        }
    }
    if (plain) {
        auto num = [text](std::size_t at, std::size_t n) {
            int v = 0;
            for (std::size_t i = 0; i < n; ++i) {
                v = v * 10 + (text[at + i] - '0');
            }
            return v;
        };
        year = num(0, 4);
        month = num(5, 2);
        day = num(8, 2);
        hour = num(11, 2);
        minute = num(14, 2);
        second = num(17, 2);
    } else {
        std::sscanf(text, "%04d-%02d-%02d %02d:%02d:%02d", &year, &month, &day, &hour, &minute, &second);
    }
    return utc_fields_to_time64(year, month, day, hour, minute, second);
}
