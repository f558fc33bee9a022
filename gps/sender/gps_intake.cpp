// The intake: pieces of receiver output become queued items (host id, ",", RMC sentence).
#include "gps_intake.h"

#include <atomic>
#include <cstring>

#include "gps_assembly.h"
#include "gps_log.h"

namespace {

os_mutex_t s_queue_mutex;
adt_dlist_t *s_queue = nullptr;            // guarded by s_queue_mutex
std::atomic<std::size_t> s_queue_count{0}; // items in s_queue; changed under the mutex
std::atomic<bool> s_accepting{false};
std::atomic<int> s_adding{0}; // pushes between their check of s_accepting and their append

void queue_sentence(nvr_host *host, void *)
{
    gps_sender_add_item(host);
}

bool host_destroying(nvr_host *host)
{
    return std::atomic_ref<int32_t>(host->destroying).load(std::memory_order_relaxed) != 0;
}

int host_id_len(const nvr_host *host)
{
    return static_cast<int>(strnlen(host->id, NVR_HOST_ID_LEN));
}

} // namespace

void gps_sender_push_data(nvr_host *host, const char *piece, int32_t size)
{
    if (!s_accepting.load(std::memory_order_acquire)) {
        return;
    }
    if (host == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "host == NULL");
        return;
    }
    if (piece == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "piece == NULL");
        return;
    }
    if (size < 0) {
        GPS_LOG(LOG_LEVEL_FAILURE, "size < 0");
        return;
    }
    if (host_destroying(host)) {
        GPS_LOG(LOG_LEVEL_FAILURE, "host[%.*s] is destroying.", host_id_len(host), host->id);
        return;
    }
    // The stream's assembly does not depend on where it is cut, so a piece of any size is taken
    // whole: the same as taking it in consecutive pieces of at most GPS_PIECE_LEN - 1 bytes.
    gps_assemble(host, piece, static_cast<std::size_t>(size), queue_sentence, nullptr);
}

int gps_sender_add_item(nvr_host *host)
{
    if (host == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "host == NULL");
        return 0;
    }
    if (host_destroying(host)) {
        GPS_LOG(LOG_LEVEL_FAILURE, "host[%.*s] is destroying.", host_id_len(host), host->id);
        return 0;
    }
    const std::size_t id_len = strnlen(host->id, NVR_HOST_ID_LEN);
    const std::size_t text_len = strnlen(host->assembly, NVR_HOST_ASSEMBLY_LEN);
    if (id_len + 1 + text_len >= GPS_ITEM_LEN) {
        GPS_LOG(LOG_LEVEL_FAILURE, "id_len + 1 + text_len >= GPS_ITEM_LEN");
        return 0;
    }
    char item[GPS_ITEM_LEN] = {};
    std::memcpy(item, host->id, id_len);
    item[id_len] = ',';
    std::memcpy(item + id_len + 1, host->assembly, text_len);

    // Announce the append before looking at s_accepting, so that gps_intake_close either sees
    // this push in s_adding or this push sees the intake closed.
    s_adding.fetch_add(1, std::memory_order_seq_cst);
    if (!s_accepting.load(std::memory_order_seq_cst)) {
        s_adding.fetch_sub(1, std::memory_order_release);
        return 0;
    }
    os_mutex_lock(&s_queue_mutex);
    adt_dlist_node_t *node = adt_dlist_add(s_queue, nullptr, item);
    if (node != nullptr) {
        s_queue_count.fetch_add(1, std::memory_order_relaxed);
    }
    os_mutex_unlock(&s_queue_mutex);
    s_adding.fetch_sub(1, std::memory_order_release);
    if (node == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "!adt_dlist_add(s_queue, 0, item)");
        return 0;
    }
    return 1;
}

int gps_intake_start()
{
    s_queue = adt_dlist_create(GPS_ITEM_LEN);
    if (s_queue == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "adt_dlist_create s_queue fail");
        return 0;
    }
    if (!os_mutex_init(&s_queue_mutex, 0)) {
        GPS_LOG(LOG_LEVEL_FAILURE, "!os_mutex_init(&s_queue_mutex, 0)");
        adt_dlist_destroy(s_queue);
        s_queue = nullptr;
        return 0;
    }
    s_queue_count.store(0, std::memory_order_relaxed);
    s_accepting.store(true, std::memory_order_seq_cst);
    return 1;
}

void gps_intake_close()
{
    s_accepting.store(false, std::memory_order_seq_cst);
    while (s_adding.load(std::memory_order_seq_cst) != 0) {
        os_sleep(1);
    }
}

void gps_intake_stop()
{
    if (s_queue == nullptr) {
        return;
    }
    gps_intake_close();
    os_mutex_destroy(&s_queue_mutex);
    adt_dlist_destroy(s_queue);
    s_queue = nullptr;
    s_queue_count.store(0, std::memory_order_relaxed);
}

std::size_t gps_intake_pending()
{
    return s_queue_count.load(std::memory_order_relaxed);
}

adt_dlist_t *gps_intake_take_all()
{
    if (s_queue == nullptr) {
        return nullptr;
    }
    adt_dlist_t *fresh = adt_dlist_create(GPS_ITEM_LEN);
    if (fresh == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "adt_dlist_create list_new fail");
        return nullptr;
    }
    os_mutex_lock(&s_queue_mutex);
    adt_dlist_t *taken = s_queue;
    s_queue = fresh;
    s_queue_count.store(0, std::memory_order_relaxed);
    os_mutex_unlock(&s_queue_mutex);
    return taken;
}
