// Links: the registry of live links, user data, sends, broadcasts and event delivery.
//
// Who owns what
//  - The host opens a link and owns it until ms_link_release. A module only ever holds the
//    address, so every call that takes an address from a module looks it up in the registry
//    (g_registry_lock, shared side) and works on the link only while holding that lock.
//  - A send runs ops->send under the shared side; closing a link and releasing it take the
//    exclusive side, so when either returns no send is running on the link and none starts.
//  - Released links are kept in a quarantine for MS_LINK_QUARANTINE_MS before their memory is
//    freed, so an address a module kept from its own table does not come to name a new link.
//  - Events of one link run under the link's event mutex, one at a time.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "rw_mutex.h"
#include <unordered_set>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define POOL_POISON(p, n) ((void)(p), (void)(n))
#define POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif
#include <vector>

#include "mp_encode.h"
#include "mp_layout.h"
#include "mp_wire.h"
#include "ms_host.h"
#include "ms_internal.h"

struct ms_shared_bytes {
    std::atomic<uint32_t> refs;
    uint32_t size;
    uint32_t pooled; // a block of the pool below, else its own allocation
    uint8_t *data() { return reinterpret_cast<uint8_t *>(this + 1); }
    const uint8_t *data() const { return reinterpret_cast<const uint8_t *>(this + 1); }
};

namespace {
// Shared bytes are made on the sending thread (the module's worker, for a fan-out) and freed on
// the I/O threads that wrote them. With the allocator's per-thread arenas every such free takes
// the sending thread's arena lock, which that thread then waits for in its next allocation.
// Small packages (a position event, a platform fix) come from a pool instead: each thread keeps
// a few free blocks, and hands surplus blocks in batches to one shared list, from which a thread
// that runs out takes a batch; the shared lock is taken once per batch, not per package.
namespace block_pool {
constexpr size_t BLOCK_SIZE = 512; // the record and its bytes
constexpr size_t BATCH = 32;
constexpr size_t SHARED_BATCHES = 64; // beyond these, surplus blocks go back to the allocator
constexpr size_t PREFETCH_BYTES = 256; // the record and a position event or platform fix

struct free_block {
    free_block *next;
    free_block *next_batch; // in the shared list: the first block of the next batch
};
static_assert(sizeof(free_block) <= BLOCK_SIZE);

plain_mutex g_mutex;
free_block *g_batches OS_GUARDED_BY(g_mutex) = nullptr;
size_t g_batch_count OS_GUARDED_BY(g_mutex) = 0;

// Trivially destructible, so that frees from other thread-local destructors still find it; the
// flusher below empties it when the thread ends, after which frees skip it.
struct thread_cache {
    free_block *head;
    size_t count;
    bool ended;
};
thread_local thread_cache t_cache{nullptr, 0, false};

void release_batch(free_block *batch, size_t count)
{
    {
        exclusive_guard<plain_mutex> guard(g_mutex);
        if (count == BATCH && g_batch_count < SHARED_BATCHES) {
            batch->next_batch = g_batches;
            g_batches = batch;
            ++g_batch_count;
            return;
        }
    }
    while (batch != nullptr) {
        free_block *next = batch->next;
        ::operator delete(static_cast<void *>(batch));
        batch = next;
    }
}

struct thread_flusher {
    ~thread_flusher()
    {
        free_block *rest = t_cache.head;
        t_cache = thread_cache{nullptr, 0, true};
        while (rest != nullptr) { // in whole batches to the shared list, the remainder freed
            free_block *batch = rest;
            size_t n = 1;
            while (n < BATCH && rest->next != nullptr) {
                rest = rest->next;
                ++n;
            }
            free_block *next = rest->next;
            rest->next = nullptr;
            release_batch(batch, n);
            rest = next;
        }
    }
};
thread_local thread_flusher t_flusher;

void *take()
{
    thread_cache &c = t_cache;
    if (c.head == nullptr && !c.ended) {
        (void)&t_flusher; // registers the flush at this thread's end
        exclusive_guard<plain_mutex> guard(g_mutex);
        if (g_batches != nullptr) {
            c.head = g_batches;
            g_batches = g_batches->next_batch;
            --g_batch_count;
            c.count = BATCH;
        }
    }
    if (c.head == nullptr) {
        return ::operator new(BLOCK_SIZE, std::nothrow);
    }
    free_block *b = c.head;
    c.head = b->next;
    --c.count;
    POOL_UNPOISON(reinterpret_cast<char *>(b) + sizeof(free_block), BLOCK_SIZE - sizeof(free_block));
    // The next block was last written on the thread that freed it: ask for its lines now, so
    // that the next package finds them here instead of waiting for them.
    if (c.head != nullptr) {
        for (size_t line = 0; line < PREFETCH_BYTES; line += 64) {
            __builtin_prefetch(reinterpret_cast<const char *>(c.head) + line, 1);
        }
    }
    return b;
}

void give(void *mem)
{
    thread_cache &c = t_cache;
    auto *b = static_cast<free_block *>(mem);
    if (c.ended) {
        ::operator delete(mem);
        return;
    }
    (void)&t_flusher;
    // A use of the bytes after their last reference is still caught under AddressSanitizer.
    POOL_POISON(reinterpret_cast<char *>(b) + sizeof(free_block), BLOCK_SIZE - sizeof(free_block));
    b->next = c.head;
    c.head = b;
    if (++c.count < 2 * BATCH) {
        return;
    }
    // Keep one batch here; hand the other on whole.
    free_block *batch = c.head;
    free_block *last = batch;
    for (size_t i = 1; i < BATCH; ++i) {
        last = last->next;
    }
    c.head = last->next;
    last->next = nullptr;
    c.count -= BATCH;
    release_batch(batch, BATCH);
}
} // namespace block_pool
} // namespace

struct mslink {
    ms_link_ops ops{};
    void *ctx = nullptr;
    std::atomic<void *> udata{nullptr};
    std::atomic<bool> open{true}; // written under the registry's exclusive side
    plain_mutex events;
    bool close_delivered OS_GUARDED_BY(events) = false;
};

namespace {
using clock_type = std::chrono::steady_clock;

rw_mutex g_registry_lock;
std::unordered_set<mslink *> g_links OS_GUARDED_BY(g_registry_lock);

struct quarantined {
    clock_type::time_point since;
    mslink *link;
};
// Freed at process exit by its destructor; guarded by g_quarantine_mutex.
struct quarantine_list {
    std::deque<quarantined> items;
    ~quarantine_list()
    {
        for (quarantined &q : items) {
            delete q.link;
        }
    }
};
plain_mutex g_quarantine_mutex;
quarantine_list g_quarantine OS_GUARDED_BY(g_quarantine_mutex);

struct observer {
    int id = 0;
    ms_broadcast_observer fn = nullptr;
    void *ctx = nullptr;
};
constexpr int MAX_OBSERVERS = 8;
plain_mutex g_observer_mutex;
observer g_observers[MAX_OBSERVERS] OS_GUARDED_BY(g_observer_mutex);
int g_next_observer_id OS_GUARDED_BY(g_observer_mutex) = 1;

std::atomic<int> g_broadcast_failures{0};

// The last package this thread sent on a link with send_shared: a fan-out sends the same
// package record to one link after another, and each gets the same bytes.
struct last_sent {
    ms_shared_bytes *bytes = nullptr;
    ~last_sent() { ms_shared_bytes_unref(bytes); }
};
thread_local last_sent t_last_sent;

// The shared bytes of this package for this thread: the last ones when they hold exactly these
// bytes (the module may rewrite its package area between sends), else new ones.
ms_shared_bytes *shared_for(const uint8_t *bytes, size_t len)
{
    ms_shared_bytes *last = t_last_sent.bytes;
    if (last != nullptr && last->size == len && std::memcmp(last->data(), bytes, len) == 0) {
        return last;
    }
    ms_shared_bytes *made = ms_shared_bytes_new(bytes, len);
    if (made != nullptr) {
        ms_shared_bytes_unref(last);
        t_last_sent.bytes = made;
    }
    return made;
}

// Sends on one link, with the lock of the registry held; shared is the package's shared bytes
// when already made, else made here if the link takes them.
int link_send(mslink *link, const uint8_t *bytes, size_t len, ms_shared_bytes *shared)
    OS_REQUIRES_SHARED(g_registry_lock)
{
    if (link->ops.send_shared == nullptr) {
        return link->ops.send(link->ctx, bytes, len);
    }
    if (shared == nullptr) {
        shared = shared_for(bytes, len);
        if (shared == nullptr) {
            return 0;
        }
    }
    return link->ops.send_shared(link->ctx, shared);
}

// Call with the registry lock held (either side).
bool live(mslink *link) OS_REQUIRES_SHARED(g_registry_lock)
{
    return link != nullptr && g_links.find(link) != g_links.end();
}

void free_expired_quarantine()
{
    exclusive_guard<plain_mutex> guard(g_quarantine_mutex);
    auto now = clock_type::now();
    while (!g_quarantine.items.empty() &&
           now - g_quarantine.items.front().since >= std::chrono::milliseconds(MS_LINK_QUARANTINE_MS)) {
        delete g_quarantine.items.front().link;
        g_quarantine.items.pop_front();
    }
}

// Package bytes in place when they are aligned for MpAttrData, else a copy in copy (which lives
// for the event: a handler may deliver again on the same thread, so no buffer is shared).
const uint8_t *aligned_bytes(const uint8_t *bytes, size_t len, std::vector<uint32_t> &copy)
{
    if (reinterpret_cast<uintptr_t>(bytes) % mp_layout::ALIGN == 0) {
        return bytes;
    }
    copy.resize((len + 3) / 4);
    std::memcpy(copy.data(), bytes, len);
    return reinterpret_cast<const uint8_t *>(copy.data());
}
} // namespace

extern "C" {

ms_shared_bytes *ms_shared_bytes_new(const uint8_t *bytes, size_t len)
{
    if ((bytes == nullptr && len > 0) || len > UINT32_MAX - sizeof(ms_shared_bytes)) {
        return nullptr;
    }
    const bool pooled = sizeof(ms_shared_bytes) + len <= block_pool::BLOCK_SIZE;
    void *mem = pooled ? block_pool::take() : ::operator new(sizeof(ms_shared_bytes) + len, std::nothrow);
    if (mem == nullptr) {
        return nullptr;
    }
    auto *b = new (mem) ms_shared_bytes{};
    b->refs.store(1, std::memory_order_relaxed);
    b->size = static_cast<uint32_t>(len);
    b->pooled = pooled ? 1 : 0;
    if (len > 0) {
        std::memcpy(b->data(), bytes, len);
    }
    return b;
}

void ms_shared_bytes_ref(ms_shared_bytes *b)
{
    if (b != nullptr) {
        b->refs.fetch_add(1, std::memory_order_relaxed);
    }
}

void ms_shared_bytes_unref(ms_shared_bytes *b)
{
    if (b != nullptr && b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        const bool pooled = b->pooled != 0;
        b->~ms_shared_bytes();
        if (pooled) {
            block_pool::give(b);
        } else {
            ::operator delete(b);
        }
    }
}

const uint8_t *ms_shared_bytes_data(const ms_shared_bytes *b)
{
    return b != nullptr ? b->data() : nullptr;
}

size_t ms_shared_bytes_size(const ms_shared_bytes *b)
{
    return b != nullptr ? b->size : 0;
}

mslink_t *ms_link_open(const ms_link_ops *ops, void *ctx)
{
    if (ops == nullptr || ops->send == nullptr) {
        return nullptr;
    }
    free_expired_quarantine();
    auto *link = new (std::nothrow) mslink;
    if (link == nullptr) {
        return nullptr;
    }
    link->ops = *ops;
    link->ctx = ctx;
    exclusive_guard<rw_mutex> guard(g_registry_lock);
    g_links.insert(link);
    return link;
}

int ms_link_deliver_read(mslink_t *link, const uint8_t *bytes, size_t len)
{
    if (link == nullptr || bytes == nullptr || len > MP_MAX_PACKAGE_LEN) {
        return 0;
    }
    std::vector<uint32_t> copy;
    const uint8_t *aligned = aligned_bytes(bytes, len, copy);
    package pkg{};
    if (mp_decode(aligned, len, &pkg) != MP_DECODE_OK) {
        return 0;
    }
    exclusive_guard<plain_mutex> events(link->events);
    if (link->close_delivered) {
        return 0;
    }
    ms_detail::dispatch(link, MS_CLIENT_EV_READ, &pkg);
    return 1;
}

void ms_link_deliver_close(mslink_t *link)
{
    if (link == nullptr) {
        return;
    }
    exclusive_guard<plain_mutex> events(link->events);
    if (link->close_delivered) {
        return;
    }
    link->close_delivered = true;
    {
        exclusive_guard<rw_mutex> guard(g_registry_lock);
        link->open.store(false, std::memory_order_relaxed);
    }
    ms_detail::dispatch(link, MS_CLIENT_EV_CLOSE, nullptr);
}

void ms_link_release(mslink_t *link)
{
    if (link == nullptr) {
        return;
    }
    ms_link_deliver_close(link);
    {
        exclusive_guard<rw_mutex> guard(g_registry_lock);
        if (g_links.erase(link) == 0) {
            return; // released already
        }
    }
    {
        exclusive_guard<plain_mutex> guard(g_quarantine_mutex);
        g_quarantine.items.push_back(quarantined{clock_type::now(), link});
    }
    free_expired_quarantine();
}

void ms_deliver_event(mslink_t *link, int ev, void *arg)
{
    if (link == nullptr) {
        ms_detail::dispatch(nullptr, ev, arg);
        return;
    }
    exclusive_guard<plain_mutex> events(link->events);
    ms_detail::dispatch(link, ev, arg);
}

size_t ms_link_count(void)
{
    shared_guard guard(g_registry_lock);
    return g_links.size();
}

int ms_link_is_open(mslink_t *link)
{
    shared_guard guard(g_registry_lock);
    return live(link) && link->open.load(std::memory_order_relaxed);
}

int mslink_set_udata(mslink_t *mslink, void *udata)
{
    shared_guard guard(g_registry_lock);
    if (!live(mslink)) {
        return 0;
    }
    mslink->udata.store(udata, std::memory_order_release);
    return 1;
}

void *mslink_get_udata(mslink_t *mslink)
{
    shared_guard guard(g_registry_lock);
    return live(mslink) ? mslink->udata.load(std::memory_order_acquire) : nullptr;
}

int ms_send_package(mslink_t *mslink, const package *pkg)
{
    const uint8_t *bytes = mp_package_bytes(pkg);
    if (mslink == nullptr || bytes == nullptr || pkg->size < MP_HEAD_LEN || pkg->size > MP_MAX_PACKAGE_LEN) {
        return 0;
    }
    shared_guard guard(g_registry_lock);
    if (!live(mslink) || !mslink->open.load(std::memory_order_relaxed)) {
        return 0;
    }
    return link_send(mslink, bytes, pkg->size, nullptr) != 0;
}

int ms_broadcast_data(int kind, const char *data, uint32_t len, uint8_t flag)
{
    if (data == nullptr || len == 0 || len > MP_MAX_DATA_LEN || ms_detail::take_fault(g_broadcast_failures)) {
        return 0;
    }
    // Head, the 8-byte info attribute, and the data attribute with its padding.
    std::vector<uint8_t> buf(MP_HEAD_LEN + 12 + mp_layout::padded(mp_layout::ATTR_HEAD_LEN + len));
    package pkg{};
    mp_encode::writer w(buf.data(), static_cast<uint32_t>(buf.size()), &pkg, MP_CODE_BROADCAST, 0, 0);
    uint8_t info[8] = {};
    mp_layout::put_u32(info, static_cast<uint32_t>(kind));
    info[4] = flag;
    w.attr(MP_ATTR_BROADCAST_INFO, info, sizeof info);
    w.attr(MP_ATTR_DATA, data, len);
    if (!w.finish()) {
        return 0;
    }
    {
        exclusive_guard<plain_mutex> guard(g_observer_mutex);
        for (const observer &o : g_observers) {
            if (o.fn != nullptr) {
                o.fn(o.ctx, kind, data, len, flag);
            }
        }
    }
    // One copy for every link that shares it; made once the first such link needs it.
    ms_shared_bytes *shared = nullptr;
    {
        shared_guard guard(g_registry_lock);
        for (mslink *link : g_links) {
            if (!link->open.load(std::memory_order_relaxed)) {
                continue;
            }
            if (link->ops.send_shared != nullptr && shared == nullptr) {
                shared = ms_shared_bytes_new(buf.data(), pkg.size);
                if (shared == nullptr) {
                    continue;
                }
            }
            link_send(link, buf.data(), pkg.size, shared);
        }
    }
    ms_shared_bytes_unref(shared);
    return 1;
}

int ms_add_broadcast_observer(ms_broadcast_observer fn, void *ctx)
{
    if (fn == nullptr) {
        return 0;
    }
    exclusive_guard<plain_mutex> guard(g_observer_mutex);
    for (observer &o : g_observers) {
        if (o.fn == nullptr) {
            o = observer{g_next_observer_id++, fn, ctx};
            return o.id;
        }
    }
    return 0;
}

void ms_remove_broadcast_observer(int id)
{
    exclusive_guard<plain_mutex> guard(g_observer_mutex);
    for (observer &o : g_observers) {
        if (o.fn != nullptr && o.id == id) {
            o = observer{};
        }
    }
}

void ms_fail_next_broadcast(int n)
{
    g_broadcast_failures.store(n > 0 ? n : 0, std::memory_order_relaxed);
}

void ms_clear_faults(void)
{
    ms_fail_next_bind(0);
    ms_fail_next_build(0);
    ms_fail_next_local_devid(0);
    ms_fail_next_broadcast(0);
}

} // extern "C"
