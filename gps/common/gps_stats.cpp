/*
 * Keeps the module's counters and gauges in static atomics and writes them out as one flat JSON
 * object. Counters are only added to, while gauges are overwritten with the latest value by
 * whoever measures them. There are three groups: the general counters with the spool gauges, the
 * publish counters, and a set of cells for each backend. The last two stay out of the reply until
 * a backend is marked as shown, though they count from the start. All accesses are relaxed and
 * take no lock, so the numbers are for reporting and must not be used to order other data between
 * threads.
 */
#include "gps_stats.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "gps_text_writer.h"

namespace {

// The count_ enumerator sizes the cells and the name table, so it has to stay the last one, with
// the others numbered from 0 without gaps.
constexpr std::size_t STAT_COUNT = static_cast<std::size_t>(gps_stat::count_);

// Indexed by the enumerator's value, so the order here must be that of gps_stat. A name too many
// does not compile, but one too few leaves a null pointer at the end, and a swapped pair mislabels
// both counters silently.
constexpr std::array<const char *, STAT_COUNT> STAT_NAMES = {
    "items_pushed",
    "items_dropped_queue_full",
    "items_dropped_too_long",
    "items_dropped_stopped",
    "items_dropped_no_memory",
    "refused_field_too_long",
    "refused_checksum",
    "refused_no_latitude",
    "refused_header",
    "refused_status",
    "refused_registry_full",
    "refused_number",
    "refused_mode",
    "fixes_parsed",
    "events_sent",
    "fixes_forwarded",
    "forward_sends_failed",
    "fixes_uploaded",
    "fixes_spooled",
    "upload_fixes_dropped",
    "batches_made",
    "posts_made",
    "posts_ok",
    "posts_failed",
    "posts_refused",
    "spool_dropped_full",
    "spool_dropped_damaged",
    "spool_write_failed",
    "spool_foreign_entries",
    "worker_busy_us",
    "receiver_objects_skipped",
};

// A line of its own for each counter: the recorders' threads count pushes while the worker counts
// fixes, and a shared line would bounce between their cores at every item.
struct alignas(64) stat_cell {
    std::atomic<uint64_t> value{0};
};
std::array<stat_cell, STAT_COUNT> s_stats{};
std::atomic<uint64_t> s_spool_batches{0};
std::atomic<uint64_t> s_spool_bytes{0};
std::atomic<int64_t> s_spool_oldest{0};

constexpr std::size_t PUBLISH_COUNT = static_cast<std::size_t>(gps_publish_stat::count_);
constexpr std::size_t BACKEND_COUNT = static_cast<std::size_t>(gps_backend::count_);
constexpr std::size_t BACKEND_STAT_COUNT = static_cast<std::size_t>(gps_backend_stat::count_);
constexpr std::array<const char *, PUBLISH_COUNT> PUBLISH_NAMES = {"publish_fixes", "publish_events",
                                                                   "publish_handoff_dropped"};
constexpr std::array<const char *, BACKEND_COUNT> BACKEND_NAMES = {"kafka", "mqtt"};
// Same rule as for STAT_NAMES: the position is the value in gps_backend_stat. The backend's name
// and "_" are put in front when the reply is written.
constexpr std::array<const char *, BACKEND_STAT_COUNT> BACKEND_STAT_NAMES = {
    "spooled",           "published",         "confirmed",    "failed_timeout",     "failed_refused",        "failed_connection",
    "failed_other",      "dropped_refused", "spool_dropped_full", "spool_dropped_damaged", "spool_write_failed",
};

std::array<stat_cell, PUBLISH_COUNT> s_publish{};
// Everything reported for one backend. The counters have a cache line each; the gauges after them
// are plain atomics that share lines, as they are replaced in groups.
struct backend_cells {
    std::array<stat_cell, BACKEND_STAT_COUNT> stats{};
    std::atomic<uint64_t> in_flight{0};
    std::atomic<uint64_t> connected{0};
    std::atomic<uint64_t> confirm_p50{0};
    std::atomic<uint64_t> confirm_p99{0};
    std::atomic<uint64_t> spool_batches{0};
    std::atomic<uint64_t> spool_bytes{0};
    std::atomic<int64_t> spool_oldest{0};
    // Goes from false to true and is not set back here, so a backend once shown stays in the
    // replies.
    std::atomic<bool> shown{false};
};
std::array<backend_cells, BACKEND_COUNT> s_backends{};

backend_cells &cells(gps_backend b)
{
    return s_backends[static_cast<std::size_t>(b)];
}

// An oldest time of 0 stands for no entry and gives age 0. A clock that was set back also gives 0
// rather than a negative age: 1000 at now 1060 gives 60, at now 990 gives 0.
int64_t age_of(int64_t oldest, int64_t now)
{
    return oldest != 0 && now > oldest ? now - oldest : 0;
}

// Writes one member with its comma in front, such as ,"spool_bytes":42, so a first member must
// already be there. The name is written as it stands, without escaping; auto lets signed ages and
// unsigned counts share the code.
void member(gps_text_writer &w, const char *name, auto value)
{
    w.text(",\"");
    w.text(name);
    w.text("\":");
    w.integer(value);
}

} // namespace

void gps_stat_add(gps_stat which, uint64_t n)
{
    // The enumerator is used as an index without a check, so count_ itself must not be passed. The
    // atomic addition loses no count when several threads add at once.
    s_stats[static_cast<std::size_t>(which)].value.fetch_add(n, std::memory_order_relaxed);
}

uint64_t gps_stat_get(gps_stat which)
{
    return s_stats[static_cast<std::size_t>(which)].value.load(std::memory_order_relaxed);
}

const char *gps_stat_name(gps_stat which)
{
    return STAT_NAMES[static_cast<std::size_t>(which)];
}

void gps_publish_stat_add(gps_publish_stat which, uint64_t n)
{
    s_publish[static_cast<std::size_t>(which)].value.fetch_add(n, std::memory_order_relaxed);
}

uint64_t gps_publish_stat_get(gps_publish_stat which)
{
    return s_publish[static_cast<std::size_t>(which)].value.load(std::memory_order_relaxed);
}

const char *gps_backend_name(gps_backend b)
{
    return BACKEND_NAMES[static_cast<std::size_t>(b)];
}

void gps_backend_stat_add(gps_backend b, gps_backend_stat which, uint64_t n)
{
    cells(b).stats[static_cast<std::size_t>(which)].value.fetch_add(n, std::memory_order_relaxed);
}

uint64_t gps_backend_stat_get(gps_backend b, gps_backend_stat which)
{
    return cells(b).stats[static_cast<std::size_t>(which)].value.load(std::memory_order_relaxed);
}

// Each gauge is stored on its own, so a reader running at the same time may get some values of
// this update and some of the one before.
void gps_stats_set_backend(gps_backend b, const gps_backend_gauges &gauges)
{
    backend_cells &c = cells(b);
    c.in_flight.store(gauges.in_flight, std::memory_order_relaxed);
    c.connected.store(gauges.connected, std::memory_order_relaxed);
    c.confirm_p50.store(gauges.confirm_p50_us, std::memory_order_relaxed);
    c.confirm_p99.store(gauges.confirm_p99_us, std::memory_order_relaxed);
}

gps_backend_gauges gps_stats_backend(gps_backend b)
{
    const backend_cells &c = cells(b);
    return {c.in_flight.load(std::memory_order_relaxed), c.connected.load(std::memory_order_relaxed),
            c.confirm_p50.load(std::memory_order_relaxed), c.confirm_p99.load(std::memory_order_relaxed)};
}

void gps_stats_set_backend_spool(gps_backend b, const gps_spool_gauges &gauges)
{
    backend_cells &c = cells(b);
    c.spool_batches.store(gauges.batches, std::memory_order_relaxed);
    c.spool_bytes.store(gauges.bytes, std::memory_order_relaxed);
    c.spool_oldest.store(gauges.oldest_time, std::memory_order_relaxed);
}

gps_spool_gauges gps_stats_backend_spool(gps_backend b)
{
    const backend_cells &c = cells(b);
    return {c.spool_batches.load(std::memory_order_relaxed), c.spool_bytes.load(std::memory_order_relaxed),
            c.spool_oldest.load(std::memory_order_relaxed)};
}

void gps_stats_show_publish(gps_backend b)
{
    cells(b).shown.store(true, std::memory_order_relaxed);
}

// As with the backend gauges, the three values are not one snapshot: a reader may briefly pair a
// new batch count with the old byte count.
void gps_stats_set_spool(const gps_spool_gauges &gauges)
{
    s_spool_batches.store(gauges.batches, std::memory_order_relaxed);
    s_spool_bytes.store(gauges.bytes, std::memory_order_relaxed);
    s_spool_oldest.store(gauges.oldest_time, std::memory_order_relaxed);
}

gps_spool_gauges gps_stats_spool()
{
    return {s_spool_batches.load(std::memory_order_relaxed), s_spool_bytes.load(std::memory_order_relaxed),
            s_spool_oldest.load(std::memory_order_relaxed)};
}

// The time now must be on the same clock and in the same unit as the gauges' oldest_time, since
// the ages are their difference.
int32_t gps_write_stats_reply(char *buf, int32_t size, int64_t now)
{
    if (buf == nullptr || size <= 0) {
        return 0;
    }
    gps_text_writer out(buf, static_cast<std::size_t>(size));
    // The fixed first member is what lets every later one begin with a comma.
    out.text("{\"ret\":0");
    // The counters are read one after another while other threads go on counting, so related ones,
    // such as posts made and posts ok, need not add up exactly.
    for (std::size_t i = 0; i < STAT_COUNT; ++i) {
        member(out, STAT_NAMES[i], s_stats[i].value.load(std::memory_order_relaxed));
    }
    const gps_spool_gauges spool = gps_stats_spool();
    member(out, "spool_batches", spool.batches);
    member(out, "spool_bytes", spool.bytes);
    member(out, "spool_oldest_age_s", age_of(spool.oldest_time, now));
    // The publish counters belong to no single backend, so one shown backend is enough to bring
    // them in, and they appear once however many are shown.
    bool publisher_shown = false;
    for (std::size_t b = 0; b < BACKEND_COUNT; ++b) {
        publisher_shown = publisher_shown || s_backends[b].shown.load(std::memory_order_relaxed);
    }
    if (publisher_shown) {
        for (std::size_t i = 0; i < PUBLISH_COUNT; ++i) {
            member(out, PUBLISH_NAMES[i], s_publish[i].value.load(std::memory_order_relaxed));
        }
    }
    for (std::size_t b = 0; b < BACKEND_COUNT; ++b) {
        const backend_cells &c = s_backends[b];
        if (!c.shown.load(std::memory_order_relaxed)) {
            continue;
        }
        // One buffer serves all of this backend's names: named() overwrites it and returns it, so
        // each result must be used up before the next call. The longest name,
        // "kafka_spool_dropped_damaged", takes 28 of the 48 bytes with its NUL.
        char name[48];
        const auto named = [&](const char *what) {
            std::snprintf(name, sizeof name, "%s_%s", BACKEND_NAMES[b], what);
            return name;
        };
        for (std::size_t i = 0; i < BACKEND_STAT_COUNT; ++i) {
            member(out, named(BACKEND_STAT_NAMES[i]), c.stats[i].value.load(std::memory_order_relaxed));
        }
        member(out, named("in_flight"), c.in_flight.load(std::memory_order_relaxed));
        member(out, named("connected"), c.connected.load(std::memory_order_relaxed));
        member(out, named("spool_batches"), c.spool_batches.load(std::memory_order_relaxed));
        member(out, named("spool_bytes"), c.spool_bytes.load(std::memory_order_relaxed));
        member(out, named("spool_oldest_age_s"), age_of(c.spool_oldest.load(std::memory_order_relaxed), now));
        member(out, named("confirm_p50_us"), c.confirm_p50.load(std::memory_order_relaxed));
        member(out, named("confirm_p99_us"), c.confirm_p99.load(std::memory_order_relaxed));
    }
    out.text("}");
    const std::size_t len = out.finish();
    // A length of 0 from finish() is passed on as 0, not as 1, so the caller can tell that there
    // is no reply.
    return len > 0 ? static_cast<int32_t>(len + 1) : 0; // the reply's size counts its NUL
}
