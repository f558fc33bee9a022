// The upload spool: batches (form bodies) waiting for the GPS web server, on disk, in the order
// they were made. Every batch is written here when it is made and removed once the server has
// taken it, so a batch written survives a restart and a kill; nothing is synced to the disk, so
// a power loss may lose the last batches the system had not yet written out.
//
// Layout: a folder of segment files ("<16 hex digits>.spool", appended to, at most
// GPS_SPOOL_SEGMENT_BYTES each) and a file "cursor" holding the position of the oldest batch not
// yet taken. A record is a 20-byte head (magic, length of what follows, creation time, CRC-32 of
// what follows) and the body, deflated with zlib when that makes it smaller (the magic tells). A record cut short or damaged (a write the process did not finish) is found at
// open, logged, counted and dropped with everything after it in its segment. A batch the disk
// refuses (full, read-only) is kept in memory in its place in the order, up to a bound, so the
// upload goes on while the disk cannot take batches; those do not survive the process.
//
// One type serves every spool of the module: the upload's batches (GPS_SPOOL_DIR) and the
// publisher's records (a folder per backend); each has its own counters and gauges. A spool is
// used by one thread only (the uploader, or the publisher).
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "gps_files.h"
#include "gps_log_gate.h"
#include "gps_stats.h"

constexpr uint64_t GPS_SPOOL_MAX_BYTES = uint64_t{256} << 20;
constexpr uint64_t GPS_SPOOL_SEGMENT_BYTES = uint64_t{4} << 20;
// Batches the disk refuses are kept in memory, behind the others, up to this much.
constexpr uint64_t GPS_SPOOL_MEMORY_BYTES = uint64_t{16} << 20;

extern const char *const GPS_SPOOL_DIR;

// What a spool loses: batches dropped to keep its bound, found damaged, or not written.
enum class gps_spool_loss { full, damaged, write_failed };
// Where a spool counts what it loses, and shows what it holds.
struct gps_spool_counters {
    const char *name; // in the log lines that name no file
    void (*count)(gps_spool_loss loss);
    void (*set_gauges)(const gps_spool_gauges &gauges);
};
// The upload's.
extern const gps_spool_counters GPS_UPLOAD_SPOOL;

class gps_spool {
  public:
    explicit gps_spool(const gps_spool_counters &counters = GPS_UPLOAD_SPOOL) : counters_(counters) {}
    gps_spool(const gps_spool &) = delete;
    gps_spool &operator=(const gps_spool &) = delete;

    // Opens the spool in dir (created when missing) and takes in what an earlier run left.
    bool open(const std::string &dir, uint64_t max_bytes = GPS_SPOOL_MAX_BYTES);
    void close();

    // Writes a batch behind the others. The oldest batches go (counted and logged) when the
    // spool would pass its bound. false when it could not be written (counted and logged).
    bool append(std::string_view body, int64_t made);
    bool empty() const { return records_.empty(); }
    // The oldest batch. false when there is none or it cannot be read (it is then dropped).
    bool front(std::string *body);
    // Removes the oldest batch, once the server took it or refused it for good.
    void pop();

    // Every batch has an id, larger than those of the batches before it. The oldest batch's id.
    uint64_t front_id() const { return records_.empty() ? next_id_ : records_.front().id; }
    // The id the next batch appended gets.
    uint64_t next_id() const { return next_id_; }
    // The first batch whose id is id or more, and its id in *got; false when there is none. A
    // batch that cannot be read is dropped (counted and logged) and the next one tried.
    bool read_from(uint64_t id, uint64_t *got, std::string *body);

    uint64_t batches() const { return records_.size(); }
    uint64_t bytes() const { return bytes_; }
    int64_t oldest_time() const { return records_.empty() ? 0 : records_.front().made; }

  private:
    struct record {
        uint64_t id;
        uint64_t segment;
        uint64_t offset; // of the head
        uint32_t len;    // of the body
        int64_t made;
        std::string kept; // what would be stored, for a batch the disk refused (segment MEMORY)
        bool deflated;    // the stored bytes are the body deflated
    };
    static constexpr uint64_t MEMORY = UINT64_MAX;

    std::string segment_path(uint64_t segment) const;
    std::string cursor_path() const;
    bool start_segment();
    void load_segment(uint64_t segment, uint64_t from);
    void drop_front(bool counted_as_full);
    bool drop_oldest_in_memory();
    void remove_segments_before(uint64_t segment);
    void write_cursor();
    void publish() const;
    bool read(const record &r, std::string *body);

    const gps_spool_counters &counters_;
    uint64_t next_id_ = 0;
    std::string dir_;
    uint64_t max_bytes_ = GPS_SPOOL_MAX_BYTES;
    std::deque<record> records_;
    uint64_t bytes_ = 0;        // heads and bodies of the records
    uint64_t memory_bytes_ = 0; // of the batches kept in memory
    std::deque<uint64_t> segments_; // segment files that exist, oldest first; the tail is last
    uint64_t tail_segment_ = 0;
    uint64_t tail_size_ = 0;
    bool tail_open_ = false;
    gps_file tail_;
    gps_file reader_;
    uint64_t reader_segment_ = 0;
    gps_file cursor_;
    gps_log_gate full_log_{std::chrono::seconds(1)};
    gps_log_gate write_failed_log_{std::chrono::seconds(1)};
    gps_log_gate reopen_gate_{std::chrono::seconds(1)}; // a refused disk is tried again once a second
};
