/*
 * Keeps process-wide counters as relaxed atomics indexed by gps_stat, beside three spool gauges
 * that are overwritten instead of added to, and renders them all as one flat JSON object. No lock
 * is taken, so values in one reply may come from slightly different moments. The reply is built
 * piece by piece in the caller's buffer by a writer that remembers an overflow, so the caller gets
 * either the whole text or an empty one.
 */
#include "gps_stats.h"

#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <string_view>

namespace {

constexpr std::size_t STAT_COUNT = static_cast<std::size_t>(gps_stat::count_);

// The index ties a name to its enumerator, so the order must match gps_stat. A name left out at
// the end would be a null pointer, which the reply writer cannot turn into text.
constexpr std::array<const char *, STAT_COUNT> STAT_NAMES = {
    "items_pushed",
    "items_dropped_queue_full",
    "items_dropped_too_long",
    "items_dropped_stopped",
    "refused_field_too_long",
    "refused_checksum",
    "refused_no_latitude",
    "refused_header",
    "refused_status",
    "refused_registry_full",
    "refused_number",
    "fixes_parsed",
    "events_sent",
    "fixes_forwarded",
    "fixes_uploaded",
    "upload_fixes_dropped",
    "batches_made",
    "posts_made",
    "posts_ok",
    "posts_failed",
    "posts_refused",
    "spool_dropped_full",
    "spool_dropped_damaged",
    "spool_write_failed",
    "worker_busy_us",
};

std::array<std::atomic<uint64_t>, STAT_COUNT> s_stats{};
std::atomic<uint64_t> s_spool_batches{0};
std::atomic<uint64_t> s_spool_bytes{0};
std::atomic<int64_t> s_spool_oldest{0};

// Appends to a bounded text; remembers when anything did not fit.
class reply_writer {
  public:
    reply_writer(char *buf, std::size_t cap) : buf_(buf), cap_(cap) {}

    void text(std::string_view s)
    {
        // The >= keeps a byte for the NUL: with cap 10 and 6 characters written, 3 more fit but 4
        // overflow.
        if (len_ + s.size() >= cap_) {
            overflow_ = true;
            return;
        }
        std::memcpy(buf_ + len_, s.data(), s.size());
        len_ += s.size();
    }
    template <typename T> void number(T v)
    {
        // Enough for a 64-bit value: at most 20 characters, sign included.
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
        text(std::string_view(digits, static_cast<std::size_t>(end - digits)));
    }
    void member(const char *name, auto value)
    {
        // The comma comes first, so a member must follow an earlier one; the reply opens with
        // "ret" for that reason.
        text(",\"");
        text(name);
        text("\":");
        number(value);
    }
    // Length with the NUL, or 0 when the text did not fit.
    int32_t finish()
    {
        if (overflow_ || len_ >= cap_) {
            if (cap_ > 0) {
                buf_[0] = '\0';
            }
            return 0;
        }
        buf_[len_] = '\0';
        return static_cast<int32_t>(len_ + 1);
    }

  private:
    char *buf_;
    std::size_t cap_;
    std::size_t len_ = 0;
    bool overflow_ = false;
};

} // namespace

void gps_stat_add(gps_stat which, uint64_t n)
{
    s_stats[static_cast<std::size_t>(which)].fetch_add(n, std::memory_order_relaxed);
}

uint64_t gps_stat_get(gps_stat which)
{
    return s_stats[static_cast<std::size_t>(which)].load(std::memory_order_relaxed);
}

const char *gps_stat_name(gps_stat which)
{
    return STAT_NAMES[static_cast<std::size_t>(which)];
}

// Three separate stores: a concurrent reader can see a mix of old and new gauges.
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
    reply_writer out(buf, static_cast<std::size_t>(size));
    out.text("{\"ret\":0");
    for (std::size_t i = 0; i < STAT_COUNT; ++i) {
        out.member(STAT_NAMES[i], s_stats[i].load(std::memory_order_relaxed));
    }
    const gps_spool_gauges spool = gps_stats_spool();
    out.member("spool_batches", spool.batches);
    out.member("spool_bytes", spool.bytes);
    // Zero stands for no oldest batch or a clock not past it; otherwise, now 1000 and oldest 940
    // give 60.
    const int64_t age = spool.oldest_time != 0 && now > spool.oldest_time ? now - spool.oldest_time : 0;
    out.member("spool_oldest_age_s", age);
    out.text("}");
    return out.finish();
}
