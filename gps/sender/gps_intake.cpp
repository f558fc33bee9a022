// The intake: pieces of receiver output become queued items (host id, ",", RMC sentence).
//
// The queue is a chain of blocks of GPS_QUEUE_BLOCK_ITEMS items. Producers append to the tail
// block; the worker detaches the head block under the lock and walks it without, so the lock
// is held only for an append, a drop or a pointer swap. Because the worker holds one block at
// most, the oldest waiting items stay reachable to the producers, which drop them one at a time
// when the memory bound is reached.
#include "gps_intake.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <string_view>

#include "gps_assembly.h"
#include "gps_log.h"
#include "gps_log_gate.h"
#include "gps_mutex.h"
#include "gps_stats.h"
#include "os_support.h"

namespace {

struct item_block {
    item_block *next;
    std::size_t head; // first item still waiting
    std::size_t tail; // one past the last item written
    char items[GPS_QUEUE_BLOCK_ITEMS][GPS_ITEM_LEN];
};

constexpr std::size_t SPARE_BLOCKS = 4; // kept for reuse, so a steady stream allocates nothing

// Items that may wait for a bound: the blocks that fit it, less the worker's block and the
// spares, each holding a full block's items.
std::size_t limit_for(std::size_t bytes)
{
    const std::size_t blocks = bytes / sizeof(item_block);
    const std::size_t reserved = 1 + SPARE_BLOCKS + 1; // worker's block, spares, a partly used head
    return blocks > reserved ? (blocks - reserved) * GPS_QUEUE_BLOCK_ITEMS : GPS_QUEUE_BLOCK_ITEMS;
}

gps_mutex s_lock;
gps_condition s_arrived;
item_block *s_head OS_GUARDED_BY(s_lock) = nullptr;
item_block *s_tail OS_GUARDED_BY(s_lock) = nullptr;
item_block *s_spares OS_GUARDED_BY(s_lock) = nullptr;
std::size_t s_spare_count OS_GUARDED_BY(s_lock) = 0;
bool s_open OS_GUARDED_BY(s_lock) = false; // the queue exists
bool s_worker_waits OS_GUARDED_BY(s_lock) = false;
std::size_t s_limit OS_GUARDED_BY(s_lock) = limit_for(GPS_QUEUE_MAX_BYTES);
std::atomic<std::size_t> s_pending{0};               // items waiting; changed under s_lock

std::atomic<bool> s_accepting{false};
std::atomic<int> s_adding{0}; // pushes between their check of s_accepting and their append
gps_condition s_no_adding;    // the last such push has left, after the intake stopped accepting

gps_log_gate s_drop_log{std::chrono::seconds(1)};
gps_log_gate s_no_memory_log{std::chrono::seconds(1)};

// A push leaves the span that gps_intake_close waits for. Only once the intake has stopped
// accepting does the last one to leave take the lock and give notice under it, so that a close
// about to wait cannot miss the notice nor return before the push is done with the condition.
void leave_adding()
{
    if (s_adding.fetch_sub(1, std::memory_order_seq_cst) == 1 && !s_accepting.load(std::memory_order_seq_cst)) {
        gps_lock guard(s_lock);
        s_no_adding.notify_all();
    }
}

item_block *new_block_locked() OS_REQUIRES(s_lock)
{
    item_block *block = s_spares;
    if (block != nullptr) {
        s_spares = block->next;
        --s_spare_count;
    } else {
        block = new (std::nothrow) item_block;
        if (block == nullptr) {
            return nullptr;
        }
    }
    block->next = nullptr;
    block->head = 0;
    block->tail = 0;
    return block;
}

void free_block_locked(item_block *block) OS_REQUIRES(s_lock)
{
    if (s_spare_count < SPARE_BLOCKS) {
        block->next = s_spares;
        s_spares = block;
        ++s_spare_count;
    } else {
        delete block;
    }
}

// Removes the oldest waiting item. The queue holds at least one.
void drop_oldest_locked() OS_REQUIRES(s_lock)
{
    item_block *block = s_head;
    ++block->head;
    if (block->head == block->tail && block->tail == GPS_QUEUE_BLOCK_ITEMS) {
        s_head = block->next;
        if (s_head == nullptr) {
            s_tail = nullptr;
        }
        free_block_locked(block);
    }
    s_pending.fetch_sub(1, std::memory_order_relaxed);
    gps_stat_add(gps_stat::items_dropped_queue_full);
    if (const uint64_t dropped = s_drop_log.count()) {
        GPS_LOG(LOG_LEVEL_FAILURE, "intake queue full, %llu oldest items dropped",
                static_cast<unsigned long long>(dropped));
    }
}

// Appends one item, the host id, "," and the sentence, written straight into its slot; false
// when no block could be had.
bool append_locked(std::string_view id, std::string_view sentence) OS_REQUIRES(s_lock)
{
    if (s_pending.load(std::memory_order_relaxed) >= s_limit) {
        drop_oldest_locked();
    }
    if (s_tail == nullptr || s_tail->tail == GPS_QUEUE_BLOCK_ITEMS) {
        item_block *block = new_block_locked();
        if (block == nullptr) {
            return false;
        }
        if (s_tail == nullptr) {
            s_head = block;
        } else {
            s_tail->next = block;
        }
        s_tail = block;
    }
    char *slot = s_tail->items[s_tail->tail++];
    std::memcpy(slot, id.data(), id.size());
    slot[id.size()] = ',';
    std::memcpy(slot + id.size() + 1, sentence.data(), sentence.size());
    slot[id.size() + 1 + sentence.size()] = '\0';
    s_pending.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void free_all_locked() OS_REQUIRES(s_lock)
{
    std::size_t dropped = 0;
    while (s_head != nullptr) {
        item_block *next = s_head->next;
        dropped += s_head->tail - s_head->head;
        delete s_head;
        s_head = next;
    }
    s_tail = nullptr;
    while (s_spares != nullptr) {
        item_block *next = s_spares->next;
        delete s_spares;
        s_spares = next;
    }
    s_spare_count = 0;
    s_pending.store(0, std::memory_order_relaxed);
    if (dropped > 0) {
        gps_stat_add(gps_stat::items_dropped_stopped, dropped);
        GPS_LOG(LOG_LEVEL_FAILURE, "sender stopped, %llu waiting items dropped",
                static_cast<unsigned long long>(dropped));
    }
}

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
        gps_stat_add(gps_stat::items_dropped_too_long);
        GPS_LOG(LOG_LEVEL_FAILURE, "id_len + 1 + text_len >= GPS_ITEM_LEN");
        return 0;
    }
    // Announce the append before looking at s_accepting, so that gps_intake_close either sees
    // this push in s_adding or this push sees the intake closed.
    s_adding.fetch_add(1, std::memory_order_seq_cst);
    if (!s_accepting.load(std::memory_order_seq_cst)) {
        leave_adding();
        return 0;
    }
    bool queue_open = false;
    bool queued = false;
    bool wake = false;
    {
        gps_lock guard(s_lock);
        queue_open = s_open;
        queued = queue_open && append_locked(std::string_view(host->id, id_len), std::string_view(host->assembly, text_len));
        wake = queued && s_worker_waits;
    }
    leave_adding();
    if (!queue_open) {
        gps_stat_add(gps_stat::items_dropped_stopped); // the intake closed since the check above
        return 0;
    }
    if (!queued) {
        gps_stat_add(gps_stat::items_dropped_no_memory);
        if (const uint64_t dropped = s_no_memory_log.count()) {
            GPS_LOG(LOG_LEVEL_FAILURE, "block == NULL, %llu items dropped",
                    static_cast<unsigned long long>(dropped));
        }
        return 0;
    }
    gps_stat_add(gps_stat::items_pushed);
    if (wake) {
        s_arrived.notify_one();
    }
    return 1;
}

int gps_intake_start()
{
    {
        gps_lock guard(s_lock);
        free_all_locked();
        s_open = true;
        s_worker_waits = false;
    }
    s_accepting.store(true, std::memory_order_seq_cst);
    return 1;
}

void gps_intake_close()
{
    s_accepting.store(false, std::memory_order_seq_cst);
    {
        gps_lock guard(s_lock);
        while (s_adding.load(std::memory_order_seq_cst) != 0) {
            s_no_adding.wait(s_lock);
        }
        s_open = false;
    }
    s_arrived.notify_all();
}

bool gps_intake_closed()
{
    return !s_accepting.load(std::memory_order_acquire);
}

void gps_intake_stop()
{
    gps_intake_close();
    gps_lock guard(s_lock);
    free_all_locked();
}

std::size_t gps_intake_pending()
{
    return s_pending.load(std::memory_order_relaxed);
}

std::size_t gps_intake_limit()
{
    gps_lock guard(s_lock);
    return s_limit;
}

void gps_intake_set_max_bytes(std::size_t bytes)
{
    gps_lock guard(s_lock);
    s_limit = limit_for(bytes != 0 ? bytes : GPS_QUEUE_MAX_BYTES);
}

std::size_t gps_intake_process(gps_item_fn fn, void *ctx)
{
    item_block *block = nullptr;
    {
        gps_lock lock(s_lock);
        block = s_head;
        if (block == nullptr) {
            return 0;
        }
        s_head = block->next;
        if (s_head == nullptr) {
            s_tail = nullptr;
        }
        s_pending.fetch_sub(block->tail - block->head, std::memory_order_relaxed);
    }
    const std::size_t taken = block->tail - block->head;
    for (std::size_t i = block->head; i < block->tail; ++i) {
        fn(block->items[i], ctx);
    }
    gps_lock guard(s_lock);
    free_block_locked(block);
    return taken;
}

bool gps_intake_wait()
{
    gps_lock lock(s_lock);
    s_worker_waits = true;
    while (s_head == nullptr && s_open) {
        s_arrived.wait(s_lock);
    }
    s_worker_waits = false;
    return s_head != nullptr;
}
