// The device registry.
//
// Records live in one static array, appended under the registry mutex and never moved, so any
// thread may keep a record's address. Lookups take no lock. Beside the array sits a lookup
// index: an open-addressing hash table whose slots hold a record's position and a tag of the
// identifier's hash. A registration fills the record, then its index slot, and only then
// raises device_num with release order; a lookup reads device_num with acquire order first and
// ignores every slot whose position is not below the count it read. So a lookup gives exactly
// what a scan of the first device_num records would give, and never reads a record that is
// still being filled.
#include "gps_registry.h"

#include <atomic>
#include <cstring>

#include "gps_log.h"

namespace {

constexpr uint32_t INDEX_SLOTS = 8192; // a power of two, twice MAX_DVR_NUM: at most half full
constexpr uint32_t INDEX_MASK = INDEX_SLOTS - 1;
constexpr uint32_t POSITION_MASK = 0xFFFF; // low half: position + 1 (0: empty slot)

static_assert(MAX_DVR_NUM < POSITION_MASK, "positions must fit the low half of a slot");
static_assert(INDEX_SLOTS >= 2 * MAX_DVR_NUM, "the index must stay at most half full");

gps_device s_devices[MAX_DVR_NUM];
std::atomic<int32_t> s_device_num{0};
// Slot value: (hash tag << 16) | (position + 1). Written only under the mutex.
std::atomic<uint32_t> s_index[INDEX_SLOTS];
os_mutex_t s_registry_mutex;

struct id_hash {
    uint32_t hash;
    size_t len;
};

// FNV-1a over the identifier, measuring it on the way.
id_hash hash_id(const char *id)
{
    uint32_t h = 2166136261u;
    const char *p = id;
    for (; *p != '\0'; ++p) {
        h ^= static_cast<unsigned char>(*p);
        h *= 16777619u;
    }
    return {h, static_cast<size_t>(p - id)};
}

uint32_t tag_of(uint32_t hash) { return hash >> 16; }

// The registered record with this identifier among the first count records, or null.
gps_device *index_lookup(const char *id, uint32_t hash, int32_t count)
{
    const uint32_t tag = tag_of(hash);
    for (uint32_t i = hash & INDEX_MASK;; i = (i + 1) & INDEX_MASK) {
        const uint32_t slot = s_index[i].load(std::memory_order_relaxed);
        if (slot == 0) {
            return nullptr;
        }
        const int32_t position = static_cast<int32_t>(slot & POSITION_MASK) - 1;
        if ((slot >> 16) == tag && position < count && std::strcmp(s_devices[position].id, id) == 0) {
            return &s_devices[position];
        }
    }
}

// Called with the mutex held; the table is at most half full, so a free slot exists.
void index_insert(uint32_t hash, int32_t position)
{
    uint32_t i = hash & INDEX_MASK;
    while (s_index[i].load(std::memory_order_relaxed) != 0) {
        i = (i + 1) & INDEX_MASK;
    }
    s_index[i].store((tag_of(hash) << 16) | static_cast<uint32_t>(position + 1), std::memory_order_relaxed);
}

} // namespace

gps_device *gps_sender_find_dev(const char *id)
{
    if (id == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "id == NULL");
        return nullptr;
    }
    const int32_t count = s_device_num.load(std::memory_order_acquire);
    const id_hash h = hash_id(id);
    if (h.len >= static_cast<size_t>(GPS_DEVICE_ID_LEN)) {
        return nullptr; // cannot be registered, so it is not
    }
    return index_lookup(id, h.hash, count);
}

gps_device *gps_registry_find_linear(const char *id)
{
    if (id == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "id == NULL");
        return nullptr;
    }
    const int32_t count = s_device_num.load(std::memory_order_acquire);
    for (int32_t i = 0; i < count; ++i) {
        if (std::strcmp(s_devices[i].id, id) == 0) {
            return &s_devices[i];
        }
    }
    return nullptr;
}

gps_device *gps_sender_add_dev(const char *id)
{
    if (id == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "id == NULL");
        return nullptr;
    }
    const id_hash h = hash_id(id);
    if (h.len >= static_cast<size_t>(GPS_DEVICE_ID_LEN)) {
        GPS_LOG(LOG_LEVEL_FAILURE, "strlen(id) >= GPS_DEVICE_ID_LEN (%zu)", h.len);
        return nullptr;
    }

    os_mutex_lock(&s_registry_mutex);
    const int32_t count = s_device_num.load(std::memory_order_relaxed);
    if (gps_device *existing = index_lookup(id, h.hash, count)) {
        os_mutex_unlock(&s_registry_mutex);
        return existing;
    }
    if (count >= MAX_DVR_NUM) {
        os_mutex_unlock(&s_registry_mutex);
        GPS_LOG(LOG_LEVEL_FAILURE, "device_num >= MAX_DVR_NUM ");
        return nullptr;
    }
    gps_device *dev = &s_devices[count];
    // A record without a host list is never handed out: the registration fails instead.
    dev->host_list = adt_dlist_create(sizeof(void *));
    if (dev->host_list == nullptr) {
        os_mutex_unlock(&s_registry_mutex);
        GPS_LOG(LOG_LEVEL_FAILURE, "dev->host_list == NULL");
        return nullptr;
    }
    std::memcpy(dev->id, id, h.len + 1);
    dev->patrol_memo = nullptr;
    dev->patrol_memo_generation = 0;
    index_insert(h.hash, count);
    s_device_num.store(count + 1, std::memory_order_release); // the record is complete
    os_mutex_unlock(&s_registry_mutex);
    return dev;
}

int gps_registry_mutex_init() { return os_mutex_init(&s_registry_mutex, 0); }

void gps_registry_mutex_destroy() { os_mutex_destroy(&s_registry_mutex); }

// Runs at the sender's start, before any event reaches the module and before the worker runs,
// so no lookup is under way. The link table's start has already taken every link out of the
// host lists; the lists of an earlier run are destroyed here rather than leaked.
void gps_registry_empty()
{
    const int32_t count = s_device_num.load(std::memory_order_relaxed);
    s_device_num.store(0, std::memory_order_release);
    for (auto &slot : s_index) {
        slot.store(0, std::memory_order_relaxed);
    }
    for (int32_t i = 0; i < MAX_DVR_NUM; ++i) {
        gps_device &dev = s_devices[i];
        if (i < count && dev.host_list != nullptr) {
            adt_dlist_destroy(dev.host_list);
        }
        dev.host_list = nullptr;
        std::memset(dev.id, 0, sizeof dev.id);
        dev.last_upload_time = 0;
        dev.patrol_memo = nullptr;
        dev.patrol_memo_generation = 0;
    }
}

int gps_registry_count() { return s_device_num.load(std::memory_order_acquire); }

gps_device *gps_registry_at(int position)
{
    if (position < 0 || position >= gps_registry_count()) {
        return nullptr;
    }
    return &s_devices[position];
}
