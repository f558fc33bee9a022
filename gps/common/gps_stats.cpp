#include "gps_stats.h"

#include <array>
#include <atomic>
#include <cstring>
#include <string_view>

#include "gps_text_writer.h"

namespace {

constexpr std::size_t STAT_COUNT = static_cast<std::size_t>(gps_stat::count_);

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

int32_t gps_write_stats_reply(char *buf, int32_t size, int64_t now)
{
    if (buf == nullptr || size <= 0) {
        return 0;
    }
    gps_text_writer out(buf, static_cast<std::size_t>(size));
    out.text("{\"ret\":0");
    for (std::size_t i = 0; i < STAT_COUNT; ++i) {
        member(out, STAT_NAMES[i], s_stats[i].value.load(std::memory_order_relaxed));
    }
    const gps_spool_gauges spool = gps_stats_spool();
    member(out, "spool_batches", spool.batches);
    member(out, "spool_bytes", spool.bytes);
    const int64_t age = spool.oldest_time != 0 && now > spool.oldest_time ? now - spool.oldest_time : 0;
    member(out, "spool_oldest_age_s", age);
    out.text("}");
    const std::size_t len = out.finish();
    return len > 0 ? static_cast<int32_t>(len + 1) : 0; // the reply's size counts its NUL
}
