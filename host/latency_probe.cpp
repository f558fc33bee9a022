/*
 * Turns sampled position events into latency observations, and recognises the RMC lines whose
 * times such events can be matched to. Push times wait in a ring per recorder, keyed by time of
 * day; event_sent() finds the ring by the id in the event's text, takes the matching entry and
 * adds the elapsed time to a histogram. The probe's lock guards the recorder map and the
 * statistics, each ring has its own, and the two are never held together.
 */
#include "latency_probe.h"

#include <time.h>

#include <string_view>

namespace gps_host {

namespace {

// "hh:mm:ss" at text, as hhmmss; false when it is not that.
bool clock_time(std::string_view text, uint32_t *hhmmss)
{
    if (text.size() < 8 || text[2] != ':' || text[5] != ':') {
        return false;
    }
    uint32_t v = 0;
    // Skips the colons at 2 and 5: "12:35:19" becomes 123519.
    for (size_t i : {0, 1, 3, 4, 6, 7}) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        v = v * 10 + static_cast<uint32_t>(text[i] - '0');
    }
    *hhmmss = v;
    return true;
}

} // namespace

void LatencyProbe::Recent::pushed(uint32_t hhmmss, Clock::time_point at)
{
    std::lock_guard<std::mutex> lock(mu_);
    ring_[next_] = Entry{hhmmss, at};
    // Once all slots have been used, the next push overwrites the oldest.
    next_ = (next_ + 1) % SIZE;
}

bool LatencyProbe::Recent::take(uint32_t hhmmss, Clock::time_point *at)
{
    std::lock_guard<std::mutex> lock(mu_);
    for (Entry &e : ring_) {
        if (e.hhmmss == hhmmss) {
            *at = e.at;
            // Marks the slot empty; six digits reach 999999 at most, so no time of day matches it.
            e.hhmmss = UINT32_MAX;
            return true;
        }
    }
    return false;
}

std::shared_ptr<LatencyProbe::Recent> LatencyProbe::add_recorder(const std::string &id)
{
    auto r = std::make_shared<Recent>();
    std::lock_guard<std::mutex> lock(mu_);
    recorders_[id] = r;
    return r;
}

void LatencyProbe::remove_recorder(const std::string &id, const std::shared_ptr<Recent> &recent)
{
    std::lock_guard<std::mutex> lock(mu_);
    auto it = recorders_.find(id);
    if (it != recorders_.end() && it->second == recent) {
        recorders_.erase(it);
    }
}

int64_t LatencyProbe::coarse_now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void LatencyProbe::event_sent(const uint8_t *bytes, size_t len, int64_t now_ns)
{
    int64_t due = next_sample_ns_.load(std::memory_order_relaxed);
    // Of several threads that find a sample due, one wins the exchange and the rest return. The
    // turn is spent even if this event then gives no observation.
    if (bytes == nullptr || now_ns < due ||
        !next_sample_ns_.compare_exchange_strong(due, now_ns + SAMPLE_EVERY_NS, std::memory_order_relaxed)) {
        return;
    }
    Clock::time_point now = Clock::now();
    // The event's text: ..."obj":{"id":"<id>",...,"Time":"YYYY-MM-DD hh:mm:ss"...
    std::string_view text(reinterpret_cast<const char *>(bytes), len);
    size_t id_at = text.find("\"id\":\"");
    size_t time_at = text.find("\"Time\":\"");
    if (id_at == std::string_view::npos || time_at == std::string_view::npos) {
        return;
    }
    id_at += 6;
    size_t id_end = text.find('"', id_at);
    uint32_t hhmmss = 0;
    // An id with an escape is given up, since its raw text would differ from the map's key. The
    // time starts 8 characters of key plus 11 of date after time_at; the clamp keeps substr from
    // throwing on a truncated text.
    if (id_end == std::string_view::npos ||
        text.substr(id_at, id_end - id_at).find('\\') != std::string_view::npos ||
        !clock_time(text.substr(std::min(text.size(), time_at + 8 + 11)), &hhmmss)) {
        return;
    }
    std::shared_ptr<Recent> recent;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = recorders_.find(std::string(text.substr(id_at, id_end - id_at)));
        if (it == recorders_.end()) {
            return;
        }
        // The copied pointer keeps the ring alive after the lock is released, even if the recorder
        // is removed meanwhile.
        recent = it->second;
    }
    Clock::time_point pushed_at;
    if (!recent->take(hhmmss, &pushed_at)) {
        return; // a sentence older than the recorder's recent pushes, or already measured
    }
    double s = std::chrono::duration<double>(now - pushed_at).count();
    size_t b = 0;
    // Bounds are inclusive: 0.003 s passes the first three and lands in bucket 3 (up to 0.005);
    // anything above 2.5 s ends in bucket 12.
    while (b < BOUNDS.size() && s > BOUNDS[b]) {
        ++b;
    }
    std::lock_guard<std::mutex> lock(mu_);
    ++stats_.buckets[b];
    ++stats_.count;
    stats_.sum_seconds += s;
}

LatencyProbe::Snapshot LatencyProbe::snapshot() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return stats_;
}

bool RmcLineWatch::ends_fixed_rmc(const char *data, size_t len, uint32_t *hhmmss)
{
    bool found = false;
    for (size_t i = 0; i < len; ++i) {
        char c = data[i];
        if (c != '\n') {
            // Bytes beyond the head are dropped, and the head persists between calls, so a line
            // split across pieces is still recognised.
            if (head_len_ < sizeof(head_)) {
                head_[head_len_++] = c;
            }
            continue;
        }
        // "$GPRMC,hhmmss[.ss],A," within the head.
        std::string_view line(head_, head_len_);
        head_len_ = 0;
        // 16 is the length of "$GPRMC,hhmmss,A,"; the two characters after the dollar sign are not
        // checked.
        if (line.size() < 16 || line[0] != '$' || line.substr(3, 4) != "RMC,") {
            continue;
        }
        // In "$GPRMC,123519.00,A," this comma is at 16, the status at 17.
        size_t comma = line.find(',', 7);
        if (comma == std::string_view::npos || comma < 13 || comma + 2 >= line.size() ||
            line[comma + 1] != 'A' || line[comma + 2] != ',') {
            continue;
        }
        uint32_t v = 0;
        bool digits = true;
        for (size_t k = 7; k < 13; ++k) {
            digits = digits && line[k] >= '0' && line[k] <= '9';
            v = v * 10 + static_cast<uint32_t>(line[k] - '0');
        }
        if (digits) {
            *hhmmss = v;
            // The scan goes on, so with several such sentences the last one's time is returned.
            found = true;
        }
    }
    return found;
}

} // namespace gps_host
