// The uploader: a thread per connection. Each connection (a lane: the devices whose id hashes to
// it) has its own hand-off from the worker, open batch, spool, HTTP client and post state, all
// owned by its thread; the worker reaches a lane only through its hand-off, under the hand-off's
// lock, and a wake-up of its wait. Lanes share nothing else but the order table of their
// folders' oldest batches, which matters only while folders of a run with another number of
// connections are drained.
//
// Every fix is written to its lane's spool as the lane takes it from the hand-off (the batch it
// belongs to ends with its last fix's record), and each lane posts from its spool's head, one
// batch at a time, so the server receives every device's fixes in the order they were made, and
// a batch leaves the spool only once the server took it (2xx) or refused it for good (a 4xx
// other than 408 and 429). Transport errors, time-outs, 408, 429 and any other status are
// retried after a back-off, on that lane alone.
#include "gps_uploader.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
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
// Woken for a fix, a lane lets its hand-off fill this long before it takes it: a take per fix
// would cost more than the fix. A kill loses at most what waits in the hand-offs.
constexpr auto GATHER_TIME = std::chrono::milliseconds(10);
// A spooled batch that cannot be read now is asked for again after this.
constexpr auto READ_RETRY = std::chrono::seconds(1);

// The time each lane's last batch closed. Never reset, not even by a stop, so each lane's
// first fix after loading is posted at once and a restart keeps the 40-second rhythm.
std::atomic<int64_t> s_batch_time[GPS_UPLOAD_CONNECTIONS_MAX] = {};

std::atomic<long> s_timeout_ms{GPS_UPLOAD_TIMEOUTS_DEFAULT.total_ms};
std::atomic<long> s_connect_timeout_ms{GPS_UPLOAD_TIMEOUTS_DEFAULT.connect_ms};
std::atomic<long> s_backoff_first_ms{GPS_UPLOAD_BACKOFF_DEFAULT.first_ms};
std::atomic<long> s_backoff_max_ms{GPS_UPLOAD_BACKOFF_DEFAULT.max_ms};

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

// What the worker and a lane's thread share: the lane's hand-off and the wake-up of its wait,
// and what the lane tells the other threads (its open fixes, whether it is drained, its spool's
// gauges). Made once and never destroyed: the worker may hand a fix while a process that ends
// without gps_cleanup runs its exit handlers.
struct lane_channel {
    gps_mutex lock;
    std::deque<gps_upload_fix> handoff OS_GUARDED_BY(lock);
    std::atomic<bool> handed{false};      // the hand-off holds fixes; set and cleared under the lock
    std::atomic<bool> wants_fixes{false}; // its thread waits with the hand-off empty: a fix wakes it
    gps_http_client *client = nullptr;    // made before its thread starts, freed after it ends
    std::atomic<int> open{0};
    std::atomic<bool> drained{true};
    std::atomic<uint64_t> batches{0};
    std::atomic<uint64_t> bytes{0};
    std::atomic<int64_t> oldest{0};
};
gps_forever<std::array<lane_channel, GPS_UPLOAD_CONNECTIONS_MAX>> s_lanes;
gps_log_gate s_handoff_drop_log{std::chrono::seconds(1)};
// A server that refuses every batch for good would otherwise have a line written per post; the
// line that passes says how many went without one. posts_refused counts every batch.
gps_log_gate s_refused_log{std::chrono::seconds(1)};

// Every lane folder of the run, this run's and those of runs with another number of
// connections, with the time of its oldest batch (INT64_MAX while it has none, INT64_MIN until
// its thread has opened it, which holds up every lane that may share its devices): the lanes
// that may hold a device's fixes post them oldest first, whichever thread drains them.
struct lane_order {
    std::string path;
    int index = 0;
    int of = 1;
    std::atomic<int64_t> oldest{INT64_MIN};
};
std::vector<lane_order> *s_order = nullptr; // made by the start, freed by the stop

std::atomic<bool> s_running{false};
std::atomic<bool> s_stop{false};
std::atomic<int> s_connections{0};
std::atomic<uint64_t> s_sync_asked{0}; // syncs asked for: the next turn of each lane takes its hand-off
gps_mutex s_loop_lock;
gps_condition s_loop_left;
int s_in_loop OS_GUARDED_BY(s_loop_lock) = 0; // lane threads not yet done with the upload's state

gps_mutex s_turn_lock;
gps_condition s_turn_done;
uint64_t s_sync_served[GPS_UPLOAD_CONNECTIONS_MAX] OS_GUARDED_BY(s_turn_lock) = {}; // per lane

bool all_answered(int connections, uint64_t ticket) OS_REQUIRES(s_turn_lock)
{
    for (int l = 0; l < connections; ++l) {
        if (s_sync_served[l] < ticket) {
            return false;
        }
    }
    return true;
}

// A lane's batch is closed once 40 seconds have passed since its previous one.
bool period_passed(int lane, int64_t now)
{
    return static_cast<double>(now - s_batch_time[lane].load(std::memory_order_relaxed)) >=
           GPS_UPLOAD_PERIOD_S;
}

// The spool gauges: the sum over the lanes, set by whichever lane changed last.
void publish_gauges(int connections)
{
    gps_spool_gauges g{0, 0, 0};
    for (int l = 0; l < connections; ++l) {
        const lane_channel &ch = (*s_lanes)[static_cast<std::size_t>(l)];
        g.batches += ch.batches.load(std::memory_order_relaxed);
        g.bytes += ch.bytes.load(std::memory_order_relaxed);
        const int64_t oldest = ch.oldest.load(std::memory_order_relaxed);
        if (oldest != 0 && (g.oldest_time == 0 || oldest < g.oldest_time)) {
            g.oldest_time = oldest;
        }
    }
    gps_stats_set_spool(g);
}

// A spool folder this thread posts from: its own lane's, or one of a run with another number of
// connections (drained only), with its entry in the order table.
struct source {
    gps_spool spool;
    lane_order *order = nullptr;
    bool current = false;
};

class uploader {
  public:
    uploader(int lane, int connections)
        : lane_(lane), k_(connections), ch_((*s_lanes)[static_cast<std::size_t>(lane)]), client_(*ch_.client)
    {
        // Every sync asked for since the last one answered, also before this thread began, is
        // answered by the first turn.
        gps_lock guard(s_turn_lock);
        served_ = s_sync_served[lane];
    }

    void run();

  private:
    void open_spools();
    void take_handoff();
    void add_fix(const gps_upload_fix &fix);
    void close_batch(int64_t now);
    void flush();
    void idle_check(int64_t now);
    source *pick();
    // true when a post was started.
    bool post_next(steady::time_point now, const gps_upload_settings &settings);
    void collect_ended();
    bool drive(const gps_upload_settings &settings);
    void finish_post(const gps_post_outcome &out);
    void fail_post();
    int wait_ms(steady::time_point now);
    void tend();
    void publish();
    bool handoff_empty();

    const int lane_;
    const int k_;
    lane_channel &ch_;
    gps_http_client &client_;
    std::vector<std::unique_ptr<source>> sources_; // its own lane first
    int open_ = 0;                                 // fixes of its open batch
    uint64_t unflushed_ = 0;                       // fixes added since its spool's last flush
    std::deque<gps_upload_fix> taken_;
    std::vector<gps_post_outcome> ended_;
    std::optional<steady::time_point> take_at_;
    uint64_t served_ = 0; // the syncs answered
    int announced_connections_ = 0;
    bool held_ = false; // the last pick found a batch held up by another lane's older one
    // The post under way or to be tried again.
    source *posting_ = nullptr;
    std::string url_;
    std::string body_;
    steady::time_point retry_at_{};
    long backoff_ms_ = 0;
};

gps_spool &own(std::vector<std::unique_ptr<source>> &sources)
{
    return sources.front()->spool;
}

void uploader::open_spools()
{
    for (lane_order &o : *s_order) {
        const bool mine = o.of == k_ ? o.index == lane_ : o.index % k_ == lane_;
        if (!mine) {
            continue;
        }
        auto src = std::make_unique<source>();
        src->order = &o;
        src->current = o.of == k_;
        if (src->current) {
            src->spool.open(o.path, GPS_SPOOL_MAX_BYTES / static_cast<uint64_t>(k_));
            sources_.insert(sources_.begin(), std::move(src));
            continue;
        }
        src->spool.open(o.path, GPS_SPOOL_MAX_BYTES / static_cast<uint64_t>(o.of), true);
        if (src->spool.empty() && !src->spool.has_unread() && src->spool.remove_when_drained()) {
            o.oldest.store(INT64_MAX, std::memory_order_release);
            continue;
        }
        GPS_LOG(LOG_LEVEL_PROGRESS, "spool: %llu batches of a run with %d connections in %s go first",
                static_cast<unsigned long long>(src->spool.units()), o.of, o.path.c_str());
        sources_.push_back(std::move(src));
    }
}

// Read without the lock: the flag changes under it, with the hand-off.
bool uploader::handoff_empty()
{
    return !ch_.handed.load(std::memory_order_seq_cst);
}

void uploader::take_handoff()
{
    {
        gps_lock guard(ch_.lock);
        taken_.swap(ch_.handoff);
        ch_.handed.store(false, std::memory_order_seq_cst);
    }
    for (const gps_upload_fix &fix : taken_) {
        add_fix(fix);
    }
    taken_.clear();
    flush();
}

void uploader::add_fix(const gps_upload_fix &fix)
{
    char record[GPS_UPLOAD_RECORD_MAX];
    const std::size_t len = gps_upload_fix_record(fix, record);
    ++open_;
    ++unflushed_;
    const bool closes = period_passed(lane_, fix.now) || open_ >= GPS_UPLOAD_BATCH_MAX;
    own(sources_).add(GPS_UPLOAD_RECORD_FIX, std::string_view(record, len), fix.now, closes);
    if (closes) {
        open_ = 0;
        s_batch_time[lane_].store(fix.now, std::memory_order_relaxed);
        gps_stat_add(gps_stat::batches_made);
    }
}

void uploader::close_batch(int64_t now)
{
    if (open_ == 0) {
        return;
    }
    own(sources_).end_unit(now);
    open_ = 0;
    s_batch_time[lane_].store(now, std::memory_order_relaxed);
    gps_stat_add(gps_stat::batches_made);
}

void uploader::flush()
{
    if (own(sources_).flush() && unflushed_ > 0) {
        gps_stat_add(gps_stat::fixes_spooled, unflushed_);
        unflushed_ = 0;
    }
}

void uploader::idle_check(int64_t now)
{
    if (open_ == 0 || !period_passed(lane_, now)) {
        return;
    }
    // A fix that waits in the hand-off arrived before this turn: it joins its batch first.
    take_at_.reset();
    take_handoff();
    if (open_ > 0 && period_passed(lane_, now)) {
        close_batch(now);
        flush();
    }
}

// What this lane posts next: the oldest batch among its folders (its own, and those of runs with
// another number of connections that it drains) that no folder holding some of the same
// devices with an older batch holds up.
source *uploader::pick()
{
    // Of two batches made in the same second, the earlier run's goes first.
    auto older = [](int64_t ta, bool a_current, int64_t tb, bool b_current) {
        return ta < tb || (ta == tb && !a_current && b_current);
    };
    source *best = nullptr;
    held_ = false;
    for (const auto &src : sources_) {
        if (src->spool.empty()) {
            continue;
        }
        if (sources_.size() == 1 && s_order->size() == static_cast<std::size_t>(k_)) {
            return src.get(); // no run with another number of connections left anything
        }
        const int64_t t = src->spool.oldest_time();
        bool held = false;
        for (const lane_order &o : *s_order) {
            if (&o == src->order || o.of == src->order->of ||
                !gps_upload_lanes_share_devices(src->order->index, src->order->of, o.index, o.of)) {
                continue;
            }
            if (older(o.oldest.load(std::memory_order_acquire), o.of == k_, t, src->current)) {
                held = true;
                break;
            }
        }
        held_ = held_ || held;
        if (!held && (best == nullptr || older(t, src->current, best->spool.oldest_time(), best->current))) {
            best = src.get();
        }
    }
    return best;
}

bool uploader::post_next(steady::time_point now, const gps_upload_settings &settings)
{
    if (client_.busy(0) || now < retry_at_) {
        return false;
    }
    source *src = nullptr;
    for (;;) {
        src = pick();
        if (src == nullptr) {
            return false;
        }
        gps_spool_unit unit;
        switch (src->spool.front(&unit)) {
        case gps_spool::take::none:
            return false;
        case gps_spool::take::later:
            retry_at_ = now + READ_RETRY;
            return false;
        case gps_spool::take::unit:
            break;
        }
        if (gps_upload_body(unit, &body_)) {
            break;
        }
        // The batch after it is posted now, not after the next wait.
        GPS_LOG(LOG_LEVEL_FAILURE, "spool: a batch without a fix dropped");
        gps_stat_add(gps_stat::spool_dropped_damaged);
        src->spool.pop();
    }
    url_ = settings.url;
    posting_ = src;
    gps_stat_add(gps_stat::posts_made);
    const gps_upload_timeouts limits = gps_upload_get_timeouts();
    if (!client_.start(0, url_.c_str(), body_, limits.total_ms, limits.connect_ms)) {
        GPS_LOG(LOG_LEVEL_FAILURE, "curl_easy_perform(curl) != CURLE_OK, %s, %s, %s",
                gps_url_without_userinfo(url_).c_str(), body_for_log(body_).c_str(),
                "no transfer could be started");
        fail_post();
        return false;
    }
    return true;
}

void uploader::collect_ended()
{
    ended_.clear();
    client_.collect(&ended_);
    for (const gps_post_outcome &out : ended_) {
        finish_post(out);
    }
}

// Collects the posts that ended and starts the next, which is driven at once so that its request
// leaves in this turn, not after one more wait. true when that post ended as soon as it was
// driven (a refused connection): the turn then ends without a wait, and the next one decides.
bool uploader::drive(const gps_upload_settings &settings)
{
    collect_ended();
    // The URL in force now; while the upload is off, the batches stay spooled.
    if (!gps_settings_upload_on(settings) || !post_next(steady::now(), settings)) {
        return false;
    }
    collect_ended();
    return !client_.busy(0);
}

void uploader::fail_post()
{
    gps_stat_add(gps_stat::posts_failed);
    const gps_upload_backoff limits = gps_upload_backoff_get();
    backoff_ms_ = backoff_ms_ == 0 ? limits.first_ms : std::min(backoff_ms_ * 2, limits.max_ms);
    retry_at_ = steady::now() + std::chrono::milliseconds(backoff_ms_);
}

void uploader::finish_post(const gps_post_outcome &out)
{
    if (out.code != CURLE_OK) {
        GPS_LOG(LOG_LEVEL_FAILURE, "curl_easy_perform(curl) != CURLE_OK, %s, %s, %s",
                gps_url_without_userinfo(url_).c_str(), body_for_log(body_).c_str(), out.error);
        fail_post();
        return;
    }
    if (out.status >= 200 && out.status <= 299) {
        gps_stat_add(gps_stat::posts_ok);
        posting_->spool.pop();
        backoff_ms_ = 0;
        return;
    }
    if (out.status >= 400 && out.status <= 499 && out.status != 408 && out.status != 429) {
        // Refused for good: posting it again would hold up every batch behind it.
        if (const uint64_t refused = s_refused_log.count()) {
            GPS_LOG(LOG_LEVEL_FAILURE, "status %ld, batch refused and dropped, %s, %s%s", out.status,
                    gps_url_without_userinfo(url_).c_str(), body_for_log(body_).c_str(),
                    gps_log_more(refused).c_str());
        }
        gps_stat_add(gps_stat::posts_refused);
        posting_->spool.pop();
        backoff_ms_ = 0;
        return;
    }
    GPS_LOG(LOG_LEVEL_FAILURE, "status %ld, batch kept for a retry, %s", out.status,
            gps_url_without_userinfo(url_).c_str());
    fail_post();
}

int uploader::wait_ms(steady::time_point now)
{
    int ms = 1000;
    bool waiting = false;
    for (const auto &src : sources_) {
        waiting = waiting || !src->spool.empty();
    }
    if (!client_.busy(0) && waiting && retry_at_ > now) {
        ms = std::min(ms, gps_upload_wait_ms(retry_at_ - now));
    } else if (!client_.busy(0) && held_) {
        // Held up by another lane's older batches: look again soon.
        ms = std::min(ms, 10);
    }
    if (take_at_) {
        ms = std::min(ms, gps_upload_wait_ms(*take_at_ - now));
    }
    return ms;
}

// Folders of earlier runs that have given out every batch go, with their files. A folder with
// segments that could not be read yet is asked now and then (the spool reads them again at
// most once a second).
void uploader::tend()
{
    for (auto it = sources_.begin(); it != sources_.end();) {
        gps_spool &spool = (*it)->spool;
        if (spool.empty() && spool.has_unread()) {
            gps_spool_unit unit;
            spool.front(&unit);
        }
        if (!(*it)->current && spool.empty() && !spool.has_unread()) {
            if (posting_ == it->get()) {
                posting_ = nullptr;
            }
            spool.remove_when_drained();
            (*it)->order->oldest.store(INT64_MAX, std::memory_order_release);
            it = sources_.erase(it);
            continue;
        }
        ++it;
    }
}

void uploader::publish()
{
    uint64_t batches = 0;
    uint64_t bytes = 0;
    int64_t oldest = 0;
    bool empty = true;
    for (const auto &src : sources_) {
        const gps_spool &s = src->spool;
        src->order->oldest.store(s.empty() ? INT64_MAX : s.oldest_time(), std::memory_order_release);
        batches += s.units();
        bytes += s.bytes();
        if (s.oldest_time() != 0 && (oldest == 0 || s.oldest_time() < oldest)) {
            oldest = s.oldest_time();
        }
        empty = empty && s.empty();
    }
    bool moved = ch_.batches.exchange(batches, std::memory_order_relaxed) != batches;
    moved = ch_.bytes.exchange(bytes, std::memory_order_relaxed) != bytes || moved;
    moved = ch_.oldest.exchange(oldest, std::memory_order_relaxed) != oldest || moved;
    ch_.open.store(open_, std::memory_order_relaxed);
    ch_.drained.store(handoff_empty() && open_ == 0 && empty && !client_.busy(0), std::memory_order_relaxed);
    if (moved) {
        publish_gauges(k_);
    }
    if (lane_ == 0) {
        const int wanted = gps_settings_current().connections;
        if (wanted != k_ && wanted != announced_connections_) {
            GPS_LOG(LOG_LEVEL_PROGRESS, "upload: %d connections from the next start; %d now", wanted, k_);
        }
        announced_connections_ = wanted;
    }
}

void uploader::run()
{
    open_spools();
    publish();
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
            // The open batch ends like any other; a post under way is abandoned and its batch,
            // still at its spool's head, is posted after the next start.
            close_batch(gps_clock_now());
            flush();
            client_.abort();
            break;
        }
        const bool again = drive(gps_settings_current());
        tend();
        publish();
        if (asked != served_) {
            served_ = asked;
            {
                gps_lock guard(s_turn_lock);
                s_sync_served[lane_] = asked;
            }
            s_turn_done.notify_all();
        }
        // Announce the wait before the look at the hand-off, so that a fix handed after the look
        // finds the flag set and wakes it; with fixes waiting, the take comes after a short gather.
        ch_.wants_fixes.store(true, std::memory_order_seq_cst);
        const steady::time_point now = steady::now();
        if (!handoff_empty()) {
            ch_.wants_fixes.store(false, std::memory_order_seq_cst);
            if (!take_at_) {
                take_at_ = now + GATHER_TIME;
            }
        }
        const int ms = wait_ms(now);
        if (ms > 0 && !again && s_sync_asked.load(std::memory_order_acquire) == served_) {
            client_.wait(ms);
        }
        ch_.wants_fixes.store(false, std::memory_order_seq_cst);
    }
    for (const auto &src : sources_) {
        src->order->oldest.store(INT64_MAX, std::memory_order_release);
    }
    sources_.clear(); // the spools write what they hold
    publish_gauges(k_);
    ch_.open.store(0, std::memory_order_relaxed);
    {
        gps_lock guard(s_turn_lock);
        s_sync_served[lane_] = s_sync_asked.load(std::memory_order_acquire);
    }
    s_turn_done.notify_all();
}

// The notice goes out under the lock: the stop cannot return before this thread is done with it.
void leave_loop()
{
    gps_lock guard(s_loop_lock);
    --s_in_loop;
    s_loop_left.notify_all();
}

int thr_gps_uploader(void *arg)
{
    const int lane = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    {
        uploader up(lane, s_connections.load(std::memory_order_relaxed));
        up.run();
    }
    leave_loop(); // the last touch of the upload's state
    return 0;
}

void wait_for_lanes()
{
    gps_lock guard(s_loop_lock);
    while (s_in_loop > 0) {
        s_loop_left.wait(s_loop_lock);
    }
}

void free_clients()
{
    for (lane_channel &ch : *s_lanes) {
        delete ch.client;
        ch.client = nullptr;
    }
    delete s_order;
    s_order = nullptr;
}

// The lane folders there are: this run's K, and those that earlier runs left.
std::vector<lane_order> *make_order(int connections)
{
    // The folder itself may be a link the operator made (to another disk); what is in it is not
    // followed.
    gps_make_dirs(GPS_SPOOL_DIR);
    const std::vector<gps_upload_lane_dir> found = gps_upload_find_lanes(GPS_SPOOL_DIR);
    auto *order =
        new (std::nothrow) std::vector<lane_order>(static_cast<std::size_t>(connections) + found.size());
    if (order == nullptr) {
        return nullptr;
    }
    std::size_t n = 0;
    for (int l = 0; l < connections; ++l, ++n) {
        (*order)[n].path = gps_upload_lane_path(GPS_SPOOL_DIR, l, connections);
        (*order)[n].index = l;
        (*order)[n].of = connections;
    }
    for (const gps_upload_lane_dir &d : found) {
        if (d.of != connections) {
            (*order)[n].path = d.path;
            (*order)[n].index = d.index;
            (*order)[n].of = d.of;
            ++n;
        }
    }
    // The entries hold atomics: the vector keeps its size, the unused ones are dropped from the end.
    while (order->size() > n) {
        order->pop_back();
    }
    return order;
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
    s_order = make_order(connections);
    bool ok = s_order != nullptr;
    for (int l = 0; ok && l < connections; ++l) {
        lane_channel &ch = (*s_lanes)[static_cast<std::size_t>(l)];
        ch.client = new (std::nothrow) gps_http_client;
        ok = ch.client != nullptr && ch.client->init(1);
        gps_lock guard(ch.lock);
        ch.handoff.clear();
        ch.handed.store(false, std::memory_order_seq_cst);
        ch.open.store(0, std::memory_order_relaxed);
        ch.drained.store(false, std::memory_order_relaxed);
    }
    if (!ok) {
        free_clients();
        return 0;
    }
    s_connections.store(connections, std::memory_order_relaxed);
    s_stop.store(false, std::memory_order_release);
    int started = 0;
    for (; started < connections; ++started) {
        {
            gps_lock guard(s_loop_lock);
            ++s_in_loop;
        }
        os_thread_t thread{};
        if (!os_thread_create(&thread, 0, thr_gps_uploader,
                              reinterpret_cast<void *>(static_cast<intptr_t>(started)))) {
            GPS_LOG(LOG_LEVEL_FAILURE, "!os_thread_create(&s_upload_thread, 0, thr_gps_uploader, NULL)");
            leave_loop();
            break;
        }
        os_thread_detach(&thread);
    }
    if (started < connections) {
        s_stop.store(true, std::memory_order_release);
        for (int l = 0; l < started; ++l) {
            (*s_lanes)[static_cast<std::size_t>(l)].client->wake();
        }
        wait_for_lanes();
        free_clients();
        return 0;
    }
    s_running.store(true, std::memory_order_release);
    return 1;
}

void gps_uploader_stop()
{
    if (!s_running.exchange(false, std::memory_order_acq_rel)) {
        return;
    }
    s_stop.store(true, std::memory_order_release);
    const int connections = s_connections.load(std::memory_order_relaxed);
    for (int l = 0; l < connections; ++l) {
        (*s_lanes)[static_cast<std::size_t>(l)].client->wake();
    }
    wait_for_lanes();
    free_clients();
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
    const int connections = s_connections.load(std::memory_order_relaxed);
    if (connections < 1) {
        return;
    }
    lane_channel &ch = (*s_lanes)[static_cast<std::size_t>(gps_upload_lane_of(fix.id, connections))];
    const std::size_t bound = GPS_UPLOAD_HANDOFF_MAX / static_cast<std::size_t>(connections);
    bool was_empty = false;
    {
        gps_lock guard(ch.lock);
        if (ch.handoff.size() >= bound) {
            ch.handoff.pop_front();
            gps_stat_add(gps_stat::upload_fixes_dropped);
            if (const uint64_t dropped = s_handoff_drop_log.count()) {
                GPS_LOG(LOG_LEVEL_FAILURE, "upload hand-off full, %llu oldest fixes dropped",
                        static_cast<unsigned long long>(dropped));
            }
        }
        was_empty = ch.handoff.empty();
        ch.handoff.push_back(fix);
        ch.handed.store(true, std::memory_order_seq_cst);
    }
    // Only a lane waiting with nothing handed needs waking: one that has fixes waiting takes them
    // within the gather time.
    if (was_empty && ch.wants_fixes.load(std::memory_order_seq_cst)) {
        ch.client->wake();
    }
}

bool gps_uploader_sync(long timeout_ms)
{
    if (!s_running.load(std::memory_order_acquire)) {
        return false;
    }
    const int connections = s_connections.load(std::memory_order_relaxed);
    const uint64_t ticket = s_sync_asked.fetch_add(1, std::memory_order_acq_rel) + 1;
    for (int l = 0; l < connections; ++l) {
        (*s_lanes)[static_cast<std::size_t>(l)].client->wake();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    gps_lock lock(s_turn_lock);
    while (!all_answered(connections, ticket)) {
        if (!s_turn_done.wait_until(s_turn_lock, deadline)) {
            return all_answered(connections, ticket);
        }
    }
    return true;
}

int gps_uploader_open_count()
{
    int open = 0;
    const int connections = s_connections.load(std::memory_order_relaxed);
    for (int l = 0; l < connections; ++l) {
        open += (*s_lanes)[static_cast<std::size_t>(l)].open.load(std::memory_order_relaxed);
    }
    return open;
}

bool gps_uploader_drained()
{
    const int connections = s_connections.load(std::memory_order_relaxed);
    for (int l = 0; l < connections; ++l) {
        if (!(*s_lanes)[static_cast<std::size_t>(l)].drained.load(std::memory_order_relaxed)) {
            return false;
        }
    }
    return true;
}

gps_upload_timeouts gps_upload_get_timeouts()
{
    return {s_timeout_ms.load(std::memory_order_relaxed),
            s_connect_timeout_ms.load(std::memory_order_relaxed)};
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
    return {s_backoff_first_ms.load(std::memory_order_relaxed),
            s_backoff_max_ms.load(std::memory_order_relaxed)};
}

int gps_upload_wait_ms(std::chrono::steady_clock::duration left)
{
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::clamp<decltype(ms)>(ms, 0, INT_MAX));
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
