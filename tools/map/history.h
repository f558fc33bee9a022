// The history: every position and out-of-range event gps-map receives, kept in one SQLite file
// per UTC day (history_db.h), for replay and export.
//
// Threads: the link's reader hands each event over with record(), which never waits: a bounded
// queue between it and the writer; an event that finds the queue full is dropped (counted,
// logged), so that a slow disk never holds up the link. The writer thread folds the events into
// a chunk per device and commits them in batched transactions every COMMIT_PERIOD; a failed
// write (a full disk) loses that batch, counted and logged, and the next batch tries again.
// Queries (track, devices) run on the caller's thread with a connection of their own; a track
// query first has the writer commit what it holds of that device, so that it sees every fix
// received before it asked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "history_db.h"
#include "map_event.h"

namespace gps_map {

struct HistoryOptions {
    std::string path;            // FILE: the days are DIR/STEM-YYYY-MM-DD.EXT
    int keep_days = 0;           // 0: keep every day; N: today and the N-1 days before it
    size_t queue_capacity = 1 << 18;
    std::chrono::milliseconds commit_period{500};
};

struct HistoryCounters {
    uint64_t recorded = 0;        // fixes committed
    uint64_t outrange_recorded = 0;
    uint64_t dropped = 0;         // events refused by a full queue
    uint64_t failed = 0;          // events lost with a batch that could not be written
    uint64_t write_errors = 0;    // batches that could not be written
    uint64_t files_removed = 0;   // day files removed by keep_days
    size_t queued = 0;
};

struct TrackQuery {
    std::string id;
    int64_t from_ms = 0, to_ms = 0;
    size_t max_fixes = 2000000;
};

struct TrackResult {
    bool known = false;          // some day file of the range has the device
    bool too_many = false;       // more than max_fixes in the range (fixes then incomplete)
    std::vector<StoredFix> fixes;
    std::vector<OutrangeRow> outrange;
};

class History {
  public:
    explicit History(HistoryOptions o);
    ~History();

    // Checks that the folder is there, removes the days beyond keep_days and starts the writer.
    bool start(std::string *error);
    // Writes what it holds and ends the writer.
    void stop();

    // From the reader's thread; false when the queue is full (the event is dropped, counted).
    bool record(const MapEvent &e);

    bool track(const TrackQuery &q, TrackResult *out, std::string *error);
    // The fixes of an answer the caller is done with: their room serves the next query (a day at
    // 10 Hz is 55 MB, taken from the system page by page when it is new).
    void give_back(std::vector<StoredFix> fixes);
    // Every device's totals of the day files the range touches (first and last rx, fixes), with
    // all the writer holds written first.
    bool devices(int64_t from_ms, int64_t to_ms, std::vector<DeviceSummary> *out, std::string *error);

    HistoryCounters counters() const;
    // The day file of the day holding epoch_ms, and the day of a file name (nothing when the
    // name is not one of this history's).
    std::string day_path(int64_t epoch_ms) const;
    std::optional<int64_t> day_of(const std::string &file_name) const;
    // Removes the day files older than keep_days before the day of now_ms; returns how many.
    size_t remove_old_days(int64_t now_ms);

  private:
    struct Item {
        bool fix; // else an out-of-range event
        std::string id;
        StoredFix f; // for an out-of-range event: rx_ms and event_time
    };
    struct OpenChunk {
        int64_t t0 = 0, t1 = 0;
        size_t n = 0;
        std::string data;
        StoredFix last;
    };
    struct Pending {
        std::string id;
        int64_t t0, t1;
        size_t n;
        std::string data;
    };
    struct DayTotals {
        int64_t first, last;
        uint64_t fixes;
    };

    void run();
    void fold(Item &item);
    void close_chunk(const std::string &id, OpenChunk &c);
    void commit();
    void switch_day(int64_t day_ms);
    // Has the writer write what it holds (of one device, or of all: id nullptr) and waits for it.
    void flush(const std::string *id);
    // A reading connection to a day file, kept for the next query of that day (its pages stay
    // mapped); one query at a time on each.
    struct Reader {
        std::mutex mu;
        std::unique_ptr<HistoryDb> db;
    };
    std::shared_ptr<Reader> reader(int64_t day_ms, std::string *error);
    void forget_reader(int64_t day_ms);

    const HistoryOptions o_;
    std::string dir_, stem_, ext_;

    mutable std::mutex mu_; // the queue, the flush requests, the counters
    std::condition_variable wake_;   // the writer: a flush request or the stop
    std::condition_variable flushed_; // the queries: a flush is done
    std::deque<Item> queue_;
    std::set<std::string> flush_ids_;
    bool flush_all_ = false;
    uint64_t flush_asked_ = 0, flush_done_ = 0;
    bool stopping_ = false;
    HistoryCounters counters_;
    std::thread writer_;

    std::vector<StoredFix> spare_; // under readers_mu_
    std::mutex readers_mu_;
    std::map<int64_t, std::shared_ptr<Reader>> readers_; // by day, the newest few

    // The writer thread's own.
    std::unique_ptr<HistoryDb> db_;
    int64_t day_ms_ = -1;            // the day db_ holds
    std::unordered_map<std::string, OpenChunk> open_;
    std::vector<Pending> pending_;
    std::vector<std::pair<std::string, OutrangeRow>> pending_outrange_;
    std::map<std::string, DayTotals> totals_;
    uint64_t pending_fixes_ = 0;
    bool failing_ = false;
    std::chrono::steady_clock::time_point last_commit_{};
    std::chrono::steady_clock::time_point next_open_{};
};

} // namespace gps_map
