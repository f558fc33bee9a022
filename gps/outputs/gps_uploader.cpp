// The uploader thread. It alone owns the open batches, the spools and the HTTP client; the worker
// reaches it only through the hand-off, under the hand-off lock, and a wake-up of its wait.
//
// Each connection (a lane: the devices whose id hashes to it) has its own open batch, spool
// and post state. Every fix is written to its lane's spool as the uploader takes it from the
// hand-off (the batch it belongs to ends with its last fix's record), and each lane posts from
// its spool's head, one batch at a time, so the server receives every device's fixes in the
// order they were made, and a batch leaves the spool only once the server took it (2xx) or
// refused it for good (a 4xx other than 408 and 429). Transport errors, time-outs, 408, 429 and
// any other status are retried after a back-off, on that lane alone.
#include "gps_uploader.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gps_clock.h"
#include "gps_files.h"
#include "gps_forever.h"
#include "gps_http_post.h"
#include "gps_log.h"
#include "gps_log_gate.h"
#include "gps_mutex.h"
#include "gps_settings.h"
#include "gps_spool.h"
#include "gps_stats.h"
#include "gps_upload_lanes.h"
#include "os_support.h"

#if defined(_WIN32)
const char *const GPS_SPOOL_DIR = "var\\platform\\gps_spool";
#else
const char *const GPS_SPOOL_DIR = "var/platform/gps_spool";
#endif

namespace {

using steady = std::chrono::steady_clock;
// Woken for a fix, the uploader lets the hand-off fill this long before it takes it: a take per
// fix would cost more than the fix. A kill loses at most what waits in the hand-off.
constexpr auto GATHER_TIME = std::chrono::milliseconds(2);
// A spooled batch that cannot be read now is asked for again after this.
constexpr auto READ_RETRY = std::chrono::seconds(1);

// The time each lane's last batch closed. Never reset, not even by a stop, so each lane's
// first fix after loading is posted at once and a restart keeps the 40-second rhythm.
std::atomic<int64_t> s_batch_time[GPS_UPLOAD_CONNECTIONS_MAX] = {};

std::atomic<long> s_timeout_ms{GPS_UPLOAD_TIMEOUTS_DEFAULT.total_ms};
std::atomic<long> s_connect_timeout_ms{GPS_UPLOAD_TIMEOUTS_DEFAULT.connect_ms};
std::atomic<long> s_backoff_first_ms{GPS_UPLOAD_BACKOFF_DEFAULT.first_ms};
std::atomic<long> s_backoff_max_ms{GPS_UPLOAD_BACKOFF_DEFAULT.max_ms};

gps_mutex s_handoff_lock;
gps_forever<std::deque<gps_upload_fix>> s_handoff OS_GUARDED_BY(s_handoff_lock);
gps_log_gate s_handoff_drop_log{std::chrono::seconds(1)};

std::atomic<bool> s_running{false};
std::atomic<bool> s_stop{false};
std::atomic<bool> s_wants_fixes{false}; // waiting with the hand-off empty: a fix wakes it
std::atomic<uint64_t> s_sync_asked{0}; // syncs asked for: the next turn takes the hand-off at once
gps_mutex s_loop_lock;
gps_condition s_loop_left;
bool s_in_loop OS_GUARDED_BY(s_loop_lock) = false;
std::atomic<int> s_open_count{0};
std::atomic<bool> s_drained{true};
std::atomic<int> s_connections{0};
gps_http_client *s_client = nullptr; // created before the thread starts, freed after it ends
os_thread_t s_thread;

gps_mutex s_turn_lock;
gps_condition s_turn_done;
uint64_t s_sync_served OS_GUARDED_BY(s_turn_lock) = 0; // the syncs a whole turn has answered

// The body as a log line carries it: its first GPS_LOG_BODY_MAX bytes, and its length when it is
// longer (a batch at interval 0 is kilobytes).
constexpr std::size_t GPS_LOG_BODY_MAX = 256;
std::string body_for_log(const std::string &body)
{
    if (body.size() <= GPS_LOG_BODY_MAX) {
        return body;
    }
    return body.substr(0, GPS_LOG_BODY_MAX) + "... (" + std::to_string(body.size()) + " bytes)";
}

// A lane's batch is closed once 40 seconds have passed since its previous one.
bool period_passed(int lane, int64_t now)
{
    return static_cast<double>(now - s_batch_time[lane].load(std::memory_order_relaxed)) >= GPS_UPLOAD_PERIOD_S;
}

struct lane {
    gps_spool spool;
    int open = 0;           // fixes of its open batch
    uint64_t unflushed = 0; // fixes added since its spool's last flush
};

// The folder of a run with another number of connections, drained before the lanes that may
// hold the same devices post anything.
struct earlier_lane {
    gps_spool spool;
    int index = 0;
    int of = 1;
};

struct lane_view {
    gps_spool *spool;
    int index;
    int of;
    bool current; // a lane of this run
};

struct connection {
    gps_spool *source = nullptr; // of the post under way
    std::string url;             // of the post under way
    std::string body;            // of the post under way
    steady::time_point retry_at{};
    long backoff_ms = 0;
};

class uploader {
  public:
    uploader(gps_http_client &client, int connections)
        : client_(client), k_(connections), conns_(static_cast<std::size_t>(connections))
    {
        // Every sync asked for since the last one answered, also before this thread began, is
        // answered by the first turn.
        gps_lock guard(s_turn_lock);
        served_ = s_sync_served;
    }

    void run();

  private:
    void open_spools();
    void take_handoff();
    void add_fix(const gps_upload_fix &fix);
    void close_batch(int lane, int64_t now);
    void flush_all();
    void idle_check(int64_t now);
    gps_spool *source_for(int c);
    void post_next(int c, steady::time_point now, const gps_upload_settings &settings);
    void finish_post(const gps_post_outcome &out);
    void fail_post(connection &conn);
    int wait_ms(steady::time_point now);
    void tend_lanes();
    void publish();

    gps_http_client &client_;
    const int k_;
    std::vector<std::unique_ptr<lane>> lanes_;
    std::vector<std::unique_ptr<earlier_lane>> earlier_;
    std::vector<connection> conns_;
    std::deque<gps_upload_fix> taken_;
    std::vector<gps_post_outcome> ended_;
    std::optional<steady::time_point> take_at_;
    uint64_t served_ = 0; // the syncs answered
    int announced_connections_ = 0;
    std::vector<lane_view> views_; // source_for's list, kept to spare an allocation per call
};

void uploader::open_spools()
{
    // The folder itself may be a link the operator made (to another disk); what is in it is not
    // followed.
    gps_make_dirs(GPS_SPOOL_DIR);
    for (const gps_upload_lane_dir &d : gps_upload_find_lanes(GPS_SPOOL_DIR)) {
        if (d.of == k_) {
            continue;
        }
        auto e = std::make_unique<earlier_lane>();
        e->index = d.index;
        e->of = d.of;
        e->spool.open(d.path, GPS_SPOOL_MAX_BYTES / static_cast<uint64_t>(d.of), true);
        if (e->spool.empty() && e->spool.remove_when_drained()) {
            continue;
        }
        GPS_LOG(LOG_LEVEL_PROGRESS, "spool: %llu batches of a run with %d connections in %s go first",
                static_cast<unsigned long long>(e->spool.units()), d.of, d.path.c_str());
        earlier_.push_back(std::move(e));
    }
    for (int l = 0; l < k_; ++l) {
        lanes_.push_back(std::make_unique<lane>());
        lanes_.back()->spool.open(gps_upload_lane_path(GPS_SPOOL_DIR, l, k_),
                                  GPS_SPOOL_MAX_BYTES / static_cast<uint64_t>(k_));
    }
}

void uploader::take_handoff()
{
    {
        gps_lock guard(s_handoff_lock);
        taken_.swap(*s_handoff);
    }
    for (const gps_upload_fix &fix : taken_) {
        add_fix(fix);
    }
    taken_.clear();
    flush_all();
}

void uploader::add_fix(const gps_upload_fix &fix)
{
    const int l = gps_upload_lane_of(fix.id, k_);
    lane &ln = *lanes_[static_cast<std::size_t>(l)];
    char record[GPS_UPLOAD_RECORD_MAX];
    const std::size_t len = gps_upload_fix_record(fix, record);
    ++ln.open;
    ++ln.unflushed;
    const bool closes = period_passed(l, fix.now) || ln.open >= GPS_UPLOAD_BATCH_MAX;
    ln.spool.add(GPS_UPLOAD_RECORD_FIX, std::string_view(record, len), fix.now, closes);
    if (closes) {
        ln.open = 0;
        s_batch_time[l].store(fix.now, std::memory_order_relaxed);
        gps_stat_add(gps_stat::batches_made);
    }
}

void uploader::close_batch(int l, int64_t now)
{
    lane &ln = *lanes_[static_cast<std::size_t>(l)];
    if (ln.open == 0) {
        return;
    }
    ln.spool.end_unit(now);
    ln.open = 0;
    s_batch_time[l].store(now, std::memory_order_relaxed);
    gps_stat_add(gps_stat::batches_made);
}

void uploader::flush_all()
{
    for (const auto &ln : lanes_) {
        if (ln->spool.flush() && ln->unflushed > 0) {
            gps_stat_add(gps_stat::fixes_spooled, ln->unflushed);
            ln->unflushed = 0;
        }
    }
}

void uploader::idle_check(int64_t now)
{
    // A fix that waits in the hand-off arrived before this turn: it joins its batch first.
    bool due = false;
    for (int l = 0; l < k_; ++l) {
        due = due || (lanes_[static_cast<std::size_t>(l)]->open > 0 && period_passed(l, now));
    }
    if (!due) {
        return;
    }
    take_at_.reset();
    take_handoff();
    bool closed = false;
    for (int l = 0; l < k_; ++l) {
        if (lanes_[static_cast<std::size_t>(l)]->open > 0 && period_passed(l, now)) {
            close_batch(l, now);
            closed = true;
        }
    }
    if (closed) {
        flush_all();
    }
}

// What connection c posts next: the oldest batch among its lanes (its own, and those of runs
// with another number of connections that map to it) whose lane no other lane holding some of
// the same devices with an older batch holds up.
gps_spool *uploader::source_for(int c)
{
    gps_spool *own = &lanes_[static_cast<std::size_t>(c)]->spool;
    if (earlier_.empty()) {
        return own->empty() ? nullptr : own;
    }
    using view = lane_view;
    std::vector<view> &all = views_;
    all.clear();
    for (int l = 0; l < k_; ++l) {
        all.push_back({&lanes_[static_cast<std::size_t>(l)]->spool, l, k_, true});
    }
    for (const auto &e : earlier_) {
        all.push_back({&e->spool, e->index, e->of, false});
    }
    // Of two batches made in the same second, the earlier run's goes first.
    auto older = [](const view &a, const view &b) {
        const int64_t ta = a.spool->oldest_time();
        const int64_t tb = b.spool->oldest_time();
        return ta < tb || (ta == tb && !a.current && b.current);
    };
    auto held_up = [&](const view &x) {
        for (const view &y : all) {
            if (y.of != x.of && !y.spool->empty() && gps_upload_lanes_share_devices(x.index, x.of, y.index, y.of) &&
                older(y, x)) {
                return true;
            }
        }
        return false;
    };
    const view *best = nullptr;
    for (const view &x : all) {
        if (x.index % k_ == c && !x.spool->empty() && !held_up(x) && (best == nullptr || older(x, *best))) {
            best = &x;
        }
    }
    return best != nullptr ? best->spool : nullptr;
}

void uploader::post_next(int c, steady::time_point now, const gps_upload_settings &settings)
{
    connection &conn = conns_[static_cast<std::size_t>(c)];
    if (client_.busy(c) || now < conn.retry_at) {
        return;
    }
    gps_spool *source = source_for(c);
    if (source == nullptr) {
        return;
    }
    gps_spool_unit unit;
    switch (source->front(&unit)) {
    case gps_spool::take::none:
        return;
    case gps_spool::take::later:
        conn.retry_at = now + READ_RETRY;
        return;
    case gps_spool::take::unit:
        break;
    }
    if (!gps_upload_body(unit, &conn.body)) {
        GPS_LOG(LOG_LEVEL_FAILURE, "spool: a batch without a fix dropped");
        gps_stat_add(gps_stat::spool_dropped_damaged);
        source->pop();
        return;
    }
    conn.url = settings.url;
    conn.source = source;
    gps_stat_add(gps_stat::posts_made);
    const gps_upload_timeouts limits = gps_upload_get_timeouts();
    if (!client_.start(c, conn.url.c_str(), conn.body, limits.total_ms, limits.connect_ms)) {
        GPS_LOG(LOG_LEVEL_FAILURE, "curl_easy_perform(curl) != CURLE_OK, %s, %s, %s",
                gps_url_without_userinfo(conn.url).c_str(), body_for_log(conn.body).c_str(), "no transfer could be started");
        fail_post(conn);
    }
}

void uploader::fail_post(connection &conn)
{
    gps_stat_add(gps_stat::posts_failed);
    const gps_upload_backoff limits = gps_upload_backoff_get();
    conn.backoff_ms = conn.backoff_ms == 0 ? limits.first_ms : std::min(conn.backoff_ms * 2, limits.max_ms);
    conn.retry_at = steady::now() + std::chrono::milliseconds(conn.backoff_ms);
}

void uploader::finish_post(const gps_post_outcome &out)
{
    connection &conn = conns_[static_cast<std::size_t>(out.transfer)];
    if (out.code != CURLE_OK) {
        GPS_LOG(LOG_LEVEL_FAILURE, "curl_easy_perform(curl) != CURLE_OK, %s, %s, %s",
                gps_url_without_userinfo(conn.url).c_str(), body_for_log(conn.body).c_str(), out.error);
        fail_post(conn);
        return;
    }
    if (out.status >= 200 && out.status <= 299) {
        gps_stat_add(gps_stat::posts_ok);
        conn.source->pop();
        conn.backoff_ms = 0;
        return;
    }
    if (out.status >= 400 && out.status <= 499 && out.status != 408 && out.status != 429) {
        // Refused for good: posting it again would hold up every batch behind it.
        GPS_LOG(LOG_LEVEL_FAILURE, "status %ld, batch refused and dropped, %s, %s", out.status,
                gps_url_without_userinfo(conn.url).c_str(), body_for_log(conn.body).c_str());
        gps_stat_add(gps_stat::posts_refused);
        conn.source->pop();
        conn.backoff_ms = 0;
        return;
    }
    GPS_LOG(LOG_LEVEL_FAILURE, "status %ld, batch kept for a retry, %s", out.status,
            gps_url_without_userinfo(conn.url).c_str());
    fail_post(conn);
}

int uploader::wait_ms(steady::time_point now)
{
    long ms = 1000;
    for (int c = 0; c < k_; ++c) {
        const connection &conn = conns_[static_cast<std::size_t>(c)];
        if (client_.busy(c) || conn.retry_at <= now) {
            continue;
        }
        const gps_spool *source = source_for(c);
        if (source != nullptr && !source->empty()) {
            ms = std::min<long>(ms, std::chrono::duration_cast<std::chrono::milliseconds>(conn.retry_at - now).count() + 1);
        }
    }
    if (take_at_) {
        ms = std::min<long>(ms, std::chrono::duration_cast<std::chrono::milliseconds>(*take_at_ - now).count());
    }
    return static_cast<int>(std::max<long>(ms, 0));
}

// Earlier lanes that have given out every batch go, with their folders. A lane with segments
// that could not be read yet is asked now and then (the spool reads them again at most once a
// second).
void uploader::tend_lanes()
{
    for (const auto &ln : lanes_) {
        if (ln->spool.empty() && ln->spool.has_unread()) {
            gps_spool_unit unit;
            ln->spool.front(&unit);
        }
    }
    for (auto it = earlier_.begin(); it != earlier_.end();) {
        gps_spool &spool = (*it)->spool;
        if (spool.empty()) {
            gps_spool_unit unit;
            if (spool.front(&unit) == gps_spool::take::none && spool.remove_when_drained()) {
                it = earlier_.erase(it);
                continue;
            }
        }
        ++it;
    }
}

void uploader::publish()
{
    gps_spool_gauges g{0, 0, 0};
    bool spools_empty = true;
    auto count = [&](const gps_spool &s) {
        g.batches += s.units();
        g.bytes += s.bytes();
        if (s.oldest_time() != 0 && (g.oldest_time == 0 || s.oldest_time() < g.oldest_time)) {
            g.oldest_time = s.oldest_time();
        }
        spools_empty = spools_empty && s.empty();
    };
    int open = 0;
    for (const auto &ln : lanes_) {
        count(ln->spool);
        open += ln->open;
    }
    for (const auto &e : earlier_) {
        count(e->spool);
    }
    gps_stats_set_spool(g);
    s_open_count.store(open, std::memory_order_relaxed);
    bool handoff_empty = false;
    {
        gps_lock guard(s_handoff_lock);
        handoff_empty = s_handoff->empty();
    }
    s_drained.store(handoff_empty && open == 0 && spools_empty && !client_.any_busy(), std::memory_order_relaxed);
    const int wanted = gps_settings_current().connections;
    if (wanted != k_ && wanted != announced_connections_) {
        GPS_LOG(LOG_LEVEL_PROGRESS, "upload: %d connections from the next start; %d now", wanted, k_);
    }
    announced_connections_ = wanted;
}

void uploader::run()
{
    open_spools();
    for (;;) {
        const bool stopping = s_stop.load(std::memory_order_acquire);
        // A sync asked for before this turn began is answered when it ends.
        const uint64_t asked = s_sync_asked.load(std::memory_order_acquire);
        if (stopping || asked != served_ || (take_at_ && steady::now() >= *take_at_)) {
            take_at_.reset();
            take_handoff();
        }
        idle_check(gps_clock_now());
        if (stopping) {
            // The open batches end like any other; a post under way is abandoned and its
            // batch, still at its spool's head, is posted after the next start.
            for (int l = 0; l < k_; ++l) {
                close_batch(l, gps_clock_now());
            }
            flush_all();
            client_.abort();
            break;
        }
        ended_.clear();
        client_.collect(&ended_);
        for (const gps_post_outcome &out : ended_) {
            finish_post(out);
        }
        // The URL in force now; while the upload is off, the batches stay spooled.
        const gps_upload_settings &settings = gps_settings_current();
        if (gps_settings_upload_on(settings)) {
            const steady::time_point now = steady::now();
            for (int c = 0; c < k_; ++c) {
                post_next(c, now, settings);
            }
        }
        tend_lanes();
        publish();
        served_ = asked;
        {
            gps_lock guard(s_turn_lock);
            s_sync_served = asked;
        }
        s_turn_done.notify_all();
        // Announce the wait before the look at the hand-off, so that a fix handed after the look
        // finds the flag set and wakes it; with fixes waiting, the take comes after a short gather.
        s_wants_fixes.store(true, std::memory_order_seq_cst);
        bool handoff_empty = false;
        {
            gps_lock guard(s_handoff_lock);
            handoff_empty = s_handoff->empty();
        }
        const steady::time_point now = steady::now();
        if (!handoff_empty) {
            s_wants_fixes.store(false, std::memory_order_seq_cst);
            if (!take_at_) {
                take_at_ = now + GATHER_TIME;
            }
        }
        const int ms = wait_ms(now);
        if (ms > 0 && s_sync_asked.load(std::memory_order_acquire) == served_) {
            client_.wait(ms);
        }
        s_wants_fixes.store(false, std::memory_order_seq_cst);
    }
    lanes_.clear(); // the spools write what they hold
    earlier_.clear();
    publish();
    {
        gps_lock guard(s_turn_lock);
        s_sync_served = s_sync_asked.load(std::memory_order_acquire);
    }
    s_turn_done.notify_all();
}

// The notice goes out under the lock: the stop cannot return before this thread is done with it.
void set_in_loop(bool in_loop)
{
    gps_lock guard(s_loop_lock);
    s_in_loop = in_loop;
    if (!in_loop) {
        s_loop_left.notify_all();
    }
}

int thr_gps_uploader(void *)
{
    {
        uploader up(*s_client, s_connections.load(std::memory_order_relaxed));
        up.run();
    }
    set_in_loop(false); // the last touch of the upload's state
    return 0;
}

} // namespace

int gps_uploader_start()
{
    if (s_running.load(std::memory_order_acquire)) {
        return 1;
    }
    gps_upload_settings settings{};
    gps_sender_settings(&settings);
    const int connections = std::clamp(settings.connections, 1, GPS_UPLOAD_CONNECTIONS_MAX);
    s_client = new (std::nothrow) gps_http_client;
    if (s_client == nullptr || !s_client->init(connections)) {
        delete s_client;
        s_client = nullptr;
        return 0;
    }
    s_connections.store(connections, std::memory_order_relaxed);
    {
        gps_lock guard(s_handoff_lock);
        s_handoff->clear();
    }
    s_stop.store(false, std::memory_order_release);
    s_drained.store(false, std::memory_order_relaxed);
    set_in_loop(true);
    if (!os_thread_create(&s_thread, 0, thr_gps_uploader, nullptr)) {
        GPS_LOG(LOG_LEVEL_FAILURE, "!os_thread_create(&s_upload_thread, 0, thr_gps_uploader, NULL)");
        set_in_loop(false);
        delete s_client;
        s_client = nullptr;
        return 0;
    }
    os_thread_detach(&s_thread);
    s_running.store(true, std::memory_order_release);
    return 1;
}

void gps_uploader_stop()
{
    if (!s_running.exchange(false, std::memory_order_acq_rel)) {
        return;
    }
    s_stop.store(true, std::memory_order_release);
    s_client->wake();
    {
        gps_lock guard(s_loop_lock);
        while (s_in_loop) {
            s_loop_left.wait(s_loop_lock);
        }
    }
    delete s_client;
    s_client = nullptr;
}

bool gps_uploader_running()
{
    return s_running.load(std::memory_order_acquire);
}

int gps_uploader_connections()
{
    return s_running.load(std::memory_order_acquire) ? s_connections.load(std::memory_order_relaxed) : 0;
}

void gps_uploader_hand(const gps_upload_fix &fix)
{
    bool was_empty = false;
    {
        gps_lock guard(s_handoff_lock);
        if (s_handoff->size() >= GPS_UPLOAD_HANDOFF_MAX) {
            s_handoff->pop_front();
            gps_stat_add(gps_stat::upload_fixes_dropped);
            if (const uint64_t dropped = s_handoff_drop_log.count()) {
                GPS_LOG(LOG_LEVEL_FAILURE, "upload hand-off full, %llu oldest fixes dropped",
                        static_cast<unsigned long long>(dropped));
            }
        }
        was_empty = s_handoff->empty();
        s_handoff->push_back(fix);
    }
    // Only an uploader waiting with nothing handed needs waking: one that has fixes waiting
    // takes them within the gather time.
    if (was_empty && s_wants_fixes.load(std::memory_order_seq_cst)) {
        s_client->wake();
    }
}

bool gps_uploader_sync(long timeout_ms)
{
    if (!s_running.load(std::memory_order_acquire)) {
        return false;
    }
    const uint64_t ticket = s_sync_asked.fetch_add(1, std::memory_order_acq_rel) + 1;
    s_client->wake();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    gps_lock lock(s_turn_lock);
    while (s_sync_served < ticket) {
        if (!s_turn_done.wait_until(s_turn_lock, deadline)) {
            return s_sync_served >= ticket;
        }
    }
    return true;
}

int gps_uploader_open_count()
{
    return s_open_count.load(std::memory_order_relaxed);
}

bool gps_uploader_drained()
{
    return s_drained.load(std::memory_order_relaxed);
}

gps_upload_timeouts gps_upload_get_timeouts()
{
    return {s_timeout_ms.load(std::memory_order_relaxed), s_connect_timeout_ms.load(std::memory_order_relaxed)};
}

void gps_upload_set_timeouts(gps_upload_timeouts timeouts)
{
    s_timeout_ms.store(timeouts.total_ms, std::memory_order_relaxed);
    s_connect_timeout_ms.store(timeouts.connect_ms, std::memory_order_relaxed);
}

void gps_upload_set_backoff(gps_upload_backoff backoff)
{
    s_backoff_first_ms.store(backoff.first_ms, std::memory_order_relaxed);
    s_backoff_max_ms.store(backoff.max_ms, std::memory_order_relaxed);
}

gps_upload_backoff gps_upload_backoff_get()
{
    return {s_backoff_first_ms.load(std::memory_order_relaxed), s_backoff_max_ms.load(std::memory_order_relaxed)};
}

std::string gps_url_without_userinfo(std::string_view url)
{
    const std::size_t scheme_end = url.find("://");
    const std::size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    std::size_t authority_end = url.find_first_of("/?#", authority);
    if (authority_end == std::string_view::npos) {
        authority_end = url.size();
    }
    const std::size_t at = url.substr(authority, authority_end - authority).rfind('@');
    if (at == std::string_view::npos) {
        return std::string(url);
    }
    std::string out(url.substr(0, authority));
    out += url.substr(authority + at + 1);
    return out;
}
