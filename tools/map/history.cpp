/*
 * Takes events in at record(), passes them through a bounded queue to one writer thread, and turns
 * them into SQLite rows. Each pass of run() empties the queue, fold() adds the events to
 * per-device open chunks, close_chunk() moves finished ones to a pending batch, and commit()
 * writes that batch to the current day's file. Queries go the other way: they may call flush() to
 * push recent events through this path, then read the day files over cached connections. mu_
 * guards the queue, flush requests and counters, while readers_mu_ guards the cached connections
 * and the spare buffer.
 */
#include "history.h"

#include <pthread.h>

#include <filesystem>

#include "page_feed.h"
#include "rate_log.h"
#include "utc_time.h"

namespace gps_map {

namespace fs = std::filesystem;

namespace {

// A batch is written early once it holds this many fixes, whatever the period.
constexpr uint64_t BATCH_MAX_FIXES = 200000;

// The result identifies a day throughout: day_ms_, the keys of readers_ and the day loops of the
// queries all rely on two times of one day giving exactly the same value.
int64_t day_start(int64_t ms)
{
    return floor_div(ms, MS_PER_DAY) * MS_PER_DAY;
}

} // namespace

History::History(HistoryOptions o) : o_(std::move(o))
{
    // With a path of logs/fixes.db the parts are logs, fixes and .db, so days become
    // logs/fixes-YYYY-MM-DD.db. A bare file name gets "." because the folder is later checked and
    // listed.
    fs::path p(o_.path);
    dir_ = p.has_parent_path() ? p.parent_path().string() : ".";
    stem_ = p.stem().string();
    ext_ = p.extension().string();
}

History::~History()
{
    stop();
}

std::string History::day_path(int64_t epoch_ms) const
{
    return (fs::path(dir_) / (stem_ + "-" + day_name(epoch_ms) + ext_)).string();
}

std::optional<int64_t> History::day_of(const std::string &file_name) const
{
    const std::string head = stem_ + "-";
    // The length is compared first, so the later offsets lie inside the name. For stem fixes and
    // extension .db that is 6 + 10 + 3 = 19 characters, the 10 being the date.
    if (file_name.size() != head.size() + 10 + ext_.size() || file_name.compare(0, head.size(), head) != 0 ||
        file_name.compare(head.size() + 10, std::string::npos, ext_) != 0) {
        return std::nullopt;
    }
    return parse_day_name(file_name.substr(head.size(), 10));
}

size_t History::remove_old_days(int64_t now_ms)
{
    if (o_.keep_days <= 0) {
        return 0;
    }
    // Today counts as one of the kept days: keep_days 3 goes back 2 days from today's start, and
    // only files with an earlier day are removed.
    const int64_t oldest_kept = day_start(now_ms) - static_cast<int64_t>(o_.keep_days - 1) * MS_PER_DAY;
    size_t removed = 0;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(dir_, ec)) {
        std::string name = entry.path().filename().string();
        std::string base = name;
        // SQLite's side files carry the day file's name plus a suffix. Cutting it off lets them
        // expire with their day, while only the day file itself is counted and logged.
        for (const char *suffix : {"-wal", "-shm", "-journal"}) {
            size_t n = std::char_traits<char>::length(suffix);
            if (base.size() > n && base.compare(base.size() - n, n, suffix) == 0) {
                base.resize(base.size() - n);
                break;
            }
        }
        auto day = day_of(base);
        if (!day || *day >= oldest_kept) {
            continue;
        }
        // Drops the cached connection before the file goes, so that later queries don't reuse it.
        // A query already holding the shared pointer keeps its connection until it ends.
        forget_reader(*day);
        std::error_code rec;
        // remove() also returns false without an error when the file is already gone; that case is
        // neither counted nor logged.
        if (fs::remove(entry.path(), rec)) {
            if (base == name) {
                ++removed;
                map_log().line("removed " + name, "history: removed %s (older than --keep-days %d)", entry.path().c_str(),
                               o_.keep_days);
            }
        } else if (rec) {
            map_log().line("remove", "history: cannot remove %s: %s", entry.path().c_str(), rec.message().c_str());
        }
    }
    std::lock_guard<std::mutex> lock(mu_);
    counters_.files_removed += removed;
    return removed;
}

bool History::start(std::string *error)
{
    std::error_code ec;
    if (!fs::is_directory(dir_, ec)) {
        *error = "--history " + o_.path + ": the folder " + dir_ + " is not there";
        return false;
    }
    int64_t now = wall_ms();
    day_ms_ = day_start(now);
    // Opening today's file here, before the thread exists, lets a bad path fail the start instead
    // of showing up at the first commit. From the thread's launch on, db_ and day_ms_ belong to
    // the writer.
    db_ = HistoryDb::open_for_writing(day_path(now), error);
    if (!db_) {
        *error = "--history " + o_.path + ": " + *error;
        return false;
    }
    remove_old_days(now);
    last_commit_ = std::chrono::steady_clock::now();
    writer_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "map-history");
        run();
    });
    return true;
}

void History::stop()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Set under mu_, so record() refuses events from here on and the writer's last pass can
        // empty the queue for good. A second call finds the thread no longer joinable and does
        // nothing more.
        stopping_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable()) {
        writer_.join();
    }
}

bool History::record(const MapEvent &e)
{
    Item it;
    it.fix = e.kind == MapEvent::Kind::position;
    it.id = e.id;
    it.f.rx_ms = e.rx_ms;
    it.f.event_time = e.event_time;
    if (it.fix) {
        it.f.has_fix_time = e.has_fix_time_s;
        it.f.fix_time_s = e.has_fix_time_s ? e.fix_time_s : 0;
        it.f.lat_e6 = e.lat_e6;
        it.f.lon_e6 = e.lon_e6;
        it.f.speed_e6 = e.speed_e6;
        it.f.course_e6 = e.course_e6;
        it.f.status = e.status;
    }
    uint64_t dropped;
    {
        // The item is built before the lock is taken, to keep the time under mu_ short. The writer
        // isn't woken: it looks at the queue at least every 50 ms when idle. Events arriving after
        // stop() count as dropped too.
        std::lock_guard<std::mutex> lock(mu_);
        if (!stopping_ && queue_.size() < o_.queue_capacity) {
            queue_.push_back(std::move(it));
            counters_.queued = queue_.size();
            return true;
        }
        dropped = ++counters_.dropped;
    }
    map_log().line("history queue", "history queue >= %zu events: an event is dropped (%llu so far)",
                   o_.queue_capacity, static_cast<unsigned long long>(dropped));
    return false;
}

void History::close_chunk(const std::string &id, OpenChunk &c)
{
    if (c.n == 0) {
        return;
    }
    pending_.push_back({id, c.t0, c.t1, c.n, std::move(c.data)});
    pending_fixes_ += c.n;
    // Back to n = 0, which marks the chunk as empty. The entry stays in open_, so callers may
    // close chunks while iterating over that map.
    c = OpenChunk{};
}

void History::switch_day(int64_t day_ms)
{
    for (auto &[id, c] : open_) {
        close_chunk(id, c);
    }
    // Must run before day_ms_ changes, since commit() takes the file path from it; otherwise the
    // old day's chunks would land in the new day's file. The new file is opened by the next commit
    // that has something to write.
    commit();
    db_.reset();
    day_ms_ = day_ms;
    // Uses the wall clock, not the event's day, so an event with an odd receive time can't shift
    // the limit for removal.
    remove_old_days(wall_ms());
}

void History::fold(Item &item)
{
    const int64_t rx = item.f.rx_ms;
    const int64_t day = day_start(rx);
    if (day != day_ms_) {
        switch_day(day); // midnight (or the clock set back: the fix still goes to its own day)
    }
    if (!item.fix) {
        pending_outrange_.push_back({item.id, {rx, item.f.event_time}});
    } else {
        OpenChunk &c = open_[item.id];
        // A fix earlier than t0 starts a new chunk, which keeps t0 the smallest time in it.
        // Smaller steps back are allowed: after 1000 and 1500, a fix at 1200 stays in the chunk
        // and t1 remains 1500.
        if (c.n > 0 && (c.n >= CHUNK_MAX_FIXES || rx - c.t0 > CHUNK_MAX_SPAN_MS || rx < c.t0)) {
            close_chunk(item.id, c);
        }
        if (c.n == 0) {
            c.t0 = c.t1 = rx;
            // The first fix is encoded against a default StoredFix, as decode_chunk() expects, so
            // a chunk can be read without the one before it.
            c.last = StoredFix{};
        }
        encode_fix(&c.data, c.last, item.f);
        c.last = item.f;
        c.t1 = std::max(c.t1, rx);
        ++c.n;
    }
    // Out-of-range events widen first and last but add no fix. Fixes count as soon as they are
    // folded, so a commit can store them in the totals while their chunk is still open.
    auto [t, fresh] = totals_.try_emplace(item.id, DayTotals{rx, rx, 0});
    if (!fresh) {
        t->second.first = std::min(t->second.first, rx);
        t->second.last = std::max(t->second.last, rx);
    }
    t->second.fixes += item.fix ? 1 : 0;
}

void History::commit()
{
    if (pending_.empty() && pending_outrange_.empty()) {
        return;
    }
    const uint64_t events = pending_fixes_ + pending_outrange_.size();
    std::string error;
    bool ok = true;
    const std::string path = day_path(day_ms_);
    if (!db_) {
        db_ = HistoryDb::open_for_writing(path, &error);
        ok = db_ != nullptr;
    }
    if (ok) {
        // Chunks, out-of-range rows and totals share one transaction. The first failure clears ok,
        // which skips the remaining steps and leads to the rollback.
        ok = db_->begin(&error);
        for (size_t i = 0; ok && i < pending_.size(); ++i) {
            const Pending &p = pending_[i];
            ok = db_->insert_chunk(p.id, p.t0, p.t1, p.n, p.data, &error);
        }
        for (size_t i = 0; ok && i < pending_outrange_.size(); ++i) {
            const auto &[id, o] = pending_outrange_[i];
            ok = db_->insert_outrange(id, o.rx_ms, o.time, &error);
        }
        for (auto it = totals_.begin(); ok && it != totals_.end(); ++it) {
            ok = db_->add_to_device(it->first, it->second.first, it->second.last, it->second.fixes, &error);
        }
        ok = ok && db_->commit(&error);
        if (!ok) {
            db_->rollback();
            // A full disk may clear; anything else (an I/O error, a file gone) opens the file anew.
            if ((db_->last_code() & 0xFF) != SQLITE_FULL) {
                db_.reset();
            }
        }
    }
    uint64_t lost_total = 0;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (ok) {
            counters_.recorded += pending_fixes_;
            counters_.outrange_recorded += pending_outrange_.size();
        } else {
            counters_.failed += events;
            ++counters_.write_errors;
            lost_total = counters_.failed;
        }
    }
    if (!ok) {
        map_log().line("history write", "history: cannot write %s: %s (%llu events lost, %llu so far)", path.c_str(),
                       error.c_str(), static_cast<unsigned long long>(events),
                       static_cast<unsigned long long>(lost_total));
        failing_ = true;
    } else if (failing_) {
        map_log().line("history again", "history: writing to %s again", path.c_str());
        failing_ = false;
    }
    // Cleared after a failure as well, so a disk that stays full can't make the batch grow without
    // end.
    pending_.clear();
    pending_outrange_.clear();
    totals_.clear();
    pending_fixes_ = 0;
}

void History::run()
{
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        // The timeout is what picks up ordinary events; the predicate only cuts the wait short for
        // a flush or the stop.
        wake_.wait_for(lock, std::chrono::milliseconds(50),
                       [&] { return stopping_ || flush_asked_ != flush_done_; });
        std::set<std::string> ids;
        ids.swap(flush_ids_);
        const bool all = flush_all_;
        flush_all_ = false;
        // Read under the same lock as the queue swap. Events recorded before a flush request are
        // therefore in this pass or an earlier one, and flush_done_ can be set to this number
        // afterwards.
        const uint64_t asked = flush_asked_;
        std::deque<Item> items;
        items.swap(queue_);
        counters_.queued = 0;
        const bool stop = stopping_;
        lock.unlock();

        for (Item &item : items) {
            fold(item);
        }
        const int64_t now_ms = wall_ms();
        for (auto &[id, c] : open_) {
            // The age test closes the chunk of a device that has gone quiet, which fold() would
            // leave open until its next fix. Flushing by id leaves other devices' chunks open to
            // fill up.
            if (stop || all || ids.count(id) != 0 || (c.n > 0 && now_ms - c.t0 > CHUNK_MAX_SPAN_MS)) {
                close_chunk(id, c);
            }
        }
        auto now = std::chrono::steady_clock::now();
        // Measured on the steady clock, so setting the system time neither delays nor hurries a
        // commit. pending_fixes_ counts closed chunks only.
        if (stop || all || !ids.empty() || now - last_commit_ >= o_.commit_period || pending_fixes_ >= BATCH_MAX_FIXES) {
            commit();
            last_commit_ = now;
        }

        lock.lock();
        // Advances even if the commit failed: a flush means the writer has tried, not that the
        // data is stored.
        flush_done_ = asked;
        flushed_.notify_all();
        if (stop && queue_.empty()) {
            break;
        }
    }
    lock.unlock();
    db_.reset();
}

bool History::track(const TrackQuery &q, TrackResult *out, std::string *error)
{
    // What the writer still holds of the device was received before this question: written
    // first. A range that ended long ago has nothing there.
    if (q.to_ms > wall_ms() - CHUNK_MAX_SPAN_MS - 2 * o_.commit_period.count()) {
        flush(&q.id);
    }
    if (out->fixes.empty()) {
        std::lock_guard<std::mutex> lock(readers_mu_);
        out->fixes.swap(spare_);
    }
    // to_ms is exclusive here: a range ending exactly at midnight doesn't touch the next day. Days
    // without a file are skipped, not reported as errors.
    for (int64_t day = day_start(q.from_ms); day < q.to_ms; day += MS_PER_DAY) {
        const std::string path = day_path(day);
        std::error_code ec;
        if (!fs::exists(path, ec)) {
            continue;
        }
        auto r = reader(day, error);
        if (!r) {
            return false;
        }
        std::lock_guard<std::mutex> lock(r->mu);
        auto &db = r->db;
        bool known = false, too_many = false;
        // The limit covers the whole range: with 2,000,000 allowed and 1,500,000 already read, the
        // next day may add 500,000.
        if (!db->read_track(q.id, q.from_ms, q.to_ms, q.max_fixes - out->fixes.size(), &out->fixes, &out->outrange,
                            &known, &too_many, error)) {
            *error = path + ": " + *error;
            return false;
        }
        out->known = out->known || known;
        if (too_many) {
            out->too_many = true;
            return true;
        }
    }
    return true;
}

std::shared_ptr<History::Reader> History::reader(int64_t day_ms, std::string *error)
{
    constexpr size_t KEPT = 4;
    std::lock_guard<std::mutex> lock(readers_mu_);
    auto it = readers_.find(day_ms);
    if (it != readers_.end()) {
        return it->second;
    }
    // A failed open isn't cached, so the next query tries again. Eviction only drops the map's
    // reference; a query still using that reader keeps it alive.
    auto r = std::make_shared<Reader>();
    r->db = HistoryDb::open_for_reading(day_path(day_ms), error);
    if (!r->db) {
        return nullptr;
    }
    if (readers_.size() >= KEPT) {
        readers_.erase(readers_.begin()); // the oldest day
    }
    readers_[day_ms] = r;
    return r;
}

void History::give_back(std::vector<StoredFix> fixes)
{
    fixes.clear();
    std::lock_guard<std::mutex> lock(readers_mu_);
    // Only the larger buffer is kept. It is stored empty, so track() can swap it in and append
    // from the start.
    if (fixes.capacity() > spare_.capacity()) {
        spare_.swap(fixes);
    }
}

void History::forget_reader(int64_t day_ms)
{
    std::lock_guard<std::mutex> lock(readers_mu_);
    readers_.erase(day_ms);
}

void History::flush(const std::string *id)
{
    std::unique_lock<std::mutex> lock(mu_);
    if (!writer_.joinable() || stopping_) {
        return;
    }
    if (id != nullptr) {
        flush_ids_.insert(*id);
    } else {
        flush_all_ = true;
    }
    // A pass already under way took a lower number, so finishing it doesn't release this caller.
    // After 10 seconds the query goes on with what the files hold.
    const uint64_t target = ++flush_asked_;
    wake_.notify_all();
    flushed_.wait_for(lock, std::chrono::seconds(10), [&] { return flush_done_ >= target || stopping_; });
}

bool History::devices(int64_t from_ms, int64_t to_ms, std::vector<DeviceSummary> *out, std::string *error)
{
    if (to_ms > wall_ms() - CHUNK_MAX_SPAN_MS - 2 * o_.commit_period.count()) {
        flush(nullptr);
    }
    std::map<std::string, DeviceSummary> all;
    for (int64_t day = day_start(from_ms); day < to_ms; day += MS_PER_DAY) {
        const std::string path = day_path(day);
        std::error_code ec;
        if (!fs::exists(path, ec)) {
            continue;
        }
        auto r = reader(day, error);
        if (!r) {
            return false;
        }
        std::vector<DeviceSummary> list;
        {
            std::lock_guard<std::mutex> lock(r->mu);
            if (!r->db->read_devices(&list, error)) {
                *error = path + ": " + *error;
                return false;
            }
        }
        for (DeviceSummary &d : list) {
            // A device seen on several days becomes one row: 100 fixes on one day and 40 on the
            // next give 140, with the earliest first and the latest last. The map also puts the
            // output in name order.
            auto [it, fresh] = all.try_emplace(d.name, d);
            if (!fresh) {
                it->second.first = std::min(it->second.first, d.first);
                it->second.last = std::max(it->second.last, d.last);
                it->second.fixes += d.fixes;
            }
        }
    }
    for (auto &[name, d] : all) {
        out->push_back(std::move(d));
    }
    return true;
}

HistoryCounters History::counters() const
{
    // Copied under the lock, so the values belong to one moment.
    std::lock_guard<std::mutex> lock(mu_);
    return counters_;
}

} // namespace gps_map
