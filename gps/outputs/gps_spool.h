// A spool: records waiting for a server, on disk in a folder of their own, in the order they
// were written, grouped in units that are taken whole (for the upload a unit is a batch and its
// records are its fixes). A record is on disk from the flush after it was added: a unit still
// open survives a kill of the process with every record flushed, and the next run finds it
// (ended by its segment's end) with the others. Nothing is synced to the disk, so a power loss
// may lose what the system had not yet written out.
//
// Layout: segment files "<16 hex digits>.spool" (a run writes only to segments of its own, a
// new one after about GPS_SPOOL_SEGMENT_BYTES) and a file "cursor" holding the position of the
// oldest unit not yet taken. A record is a 20-byte head (magic, length of what follows, the
// time it was made, CRC-32 of what follows), its kind (one byte) and its data; the magic says
// whether the record ends its unit, and lets the records after a damaged one be found again.
// Records of the spool's first format (one per unit: the whole form body of an upload batch,
// deflated or not) are read too, and come back as one record of GPS_SPOOL_KIND_FIRST_FORMAT.
//
// The spool trusts nothing it finds: only regular files of its own names are opened, never
// through a symbolic link; anything else in its folder is left in place, logged once and
// counted; a segment that cannot be read now is kept and read again later; a damaged record
// costs itself alone when the records behind it can be found again, else the rest of its
// segment; a cursor it cannot use is ignored, and every unit kept (posted again rather than lost).
// What the disk refuses (full, read-only) stays in memory, in its place in the order, up to a
// bound, and is written to the same segment once the disk takes it again (tried once a second).
//
// One type serves every spool of the module: the upload's batches (a folder per connection) and
// the publisher's records (a folder per backend); each counts its losses where its counters say.
// A spool is used by one thread only (an uploader, or the publisher).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "gps_files.h"
#include "gps_log_gate.h"
#include "gps_stats.h"

constexpr uint64_t GPS_SPOOL_MAX_BYTES = uint64_t{256} << 20;
constexpr uint64_t GPS_SPOOL_SEGMENT_BYTES = uint64_t{4} << 20;
// Records the disk refuses are kept in memory up to this much.
constexpr uint64_t GPS_SPOOL_MEMORY_BYTES = uint64_t{16} << 20;
// The longest data of one record.
constexpr uint32_t GPS_SPOOL_RECORD_MAX = uint32_t{1} << 20;
// Kinds are the user's, 1 to 252; 0 marks an end of a unit without data (never returned) and 253
// a body appended deflated (returned inflated, as GPS_SPOOL_KIND_BODY).
constexpr uint8_t GPS_SPOOL_KIND_BODY = 254; // a unit of one record written by append()
constexpr uint8_t GPS_SPOOL_KIND_FIRST_FORMAT = 255;

// What a spool loses: units dropped to keep its bound, records found damaged, writes refused.
enum class gps_spool_loss { full, damaged, write_failed };
// Where a spool counts what it loses (and, when set_gauges is set, shows what it holds). The
// entries of its folder that are not its own are counted for every spool alike
// (spool_foreign_entries).
struct gps_spool_counters {
    const char *name; // at the head of its log lines
    void (*count)(gps_spool_loss loss);
    void (*set_gauges)(const gps_spool_gauges &gauges); // may be null
};
// The upload's: its uploaders show the sum of their spools.
extern const gps_spool_counters GPS_UPLOAD_SPOOL;

struct gps_spool_record {
    uint8_t kind;
    int64_t made;
    std::string_view data;
};

struct gps_spool_unit {
    std::vector<gps_spool_record> records; // views into storage
    int64_t made = 0;                      // when its first record was made
    std::string storage;
};

class gps_spool {
  public:
    explicit gps_spool(const gps_spool_counters &counters = GPS_UPLOAD_SPOOL) : counters_(counters) {}
    ~gps_spool() { close(); }
    gps_spool(const gps_spool &) = delete;
    gps_spool &operator=(const gps_spool &) = delete;

    // Opens the spool in dir (created when missing) and takes in what an earlier run left. A
    // drain spool only gives out what is there, writes no record and creates nothing. false
    // when the folder cannot be used: records are then kept in memory and the folder tried again.
    bool open(const std::string &dir, uint64_t max_bytes = GPS_SPOOL_MAX_BYTES, bool drain = false);
    // Flushes, then lets the files go.
    void close();

    // Adds a record to the open unit (a new one when none is open); ends_unit ends it, and the
    // unit joins the others. On disk from the next flush. When the spool would pass its bound,
    // the oldest units go (counted and logged).
    void add(uint8_t kind, std::string_view data, int64_t made, bool ends_unit);
    // Ends the open unit, if there is one.
    void end_unit(int64_t made);
    bool unit_open() const { return open_; }
    // Writes what was added since the last flush, in one write. false when the disk refused:
    // it stays in memory (counted and logged), and a later flush tries again, once a second.
    bool flush();

    bool empty() const { return units_.empty(); }
    // Segments that could not be read yet (front reads them again now and then).
    bool has_unread() const { return !unread_.empty(); }
    uint64_t units() const { return units_.size(); }
    uint64_t bytes() const { return bytes_; }
    int64_t oldest_time() const { return units_.empty() ? 0 : units_.front().made; }

    enum class take { unit, none, later };
    // The oldest whole unit: unit, none when there is none, later when it cannot be read now
    // (it stays; ask again after a while).
    take front(gps_spool_unit *unit);
    // Removes the oldest unit, once the server took it or refused it for good.
    void pop();

    // A unit of one record (GPS_SPOOL_KIND_BODY), deflated with zlib when that makes it smaller,
    // written at once. false when it is too large to be kept (counted and logged); a write the
    // disk refuses keeps it in memory, as above.
    bool append(std::string_view body, int64_t made);
    // Every unit has an id, larger than those of the units before it (its place in the files;
    // only a unit written while the segment it was in had to be left gets another). The oldest
    // unit's id, and the id the next unit appended gets.
    uint64_t front_id() const;
    uint64_t next_id() const;
    // The data of the first unit whose id is id or more (its records' data one after the other),
    // and its id in *got; false when there is none, or it cannot be read now. A unit whose
    // records are all damaged is dropped (counted and logged) and the next one tried.
    bool read_from(uint64_t id, uint64_t *got, std::string *body);
    uint64_t batches() const { return units(); }
    // A drain spool that has given out everything removes its files and its folder (a folder
    // that holds anything else stays) and is closed: true then.
    bool remove_when_drained();

  private:
    struct unit_ref {
        uint64_t segment;
        uint64_t offset; // of its first record's head
        uint64_t len;    // from there to the end of its last record
        int64_t made;
    };
    struct unread {
        uint64_t segment;
        uint64_t from; // the first offset not yet taken
    };
    struct loaded {
        std::vector<unit_ref> units;
        uint64_t end = 0; // where the good records end
        bool read = false;
        bool foreign = false;
    };

    static uint64_t id_of(const unit_ref &r) { return (r.segment << 32) | r.offset; }
    take parse_unit(const unit_ref &r, gps_spool_unit *unit);
    void publish() const;
    std::string segment_path(uint64_t segment) const;
    std::string cursor_path() const;
    void take_foreign(const std::vector<gps_dir_entry> &entries, std::vector<uint64_t> *segments,
                      gps_entry_kind *cursor_kind);
    bool read_cursor(uint64_t *segment, uint64_t *offset);
    loaded load_segment(uint64_t segment);
    void retry_unread();
    bool open_tail();
    bool write_pending();
    void move_pending(uint64_t segment);
    void drop_front(bool counted_as_full);
    bool drop_one_pending();
    uint64_t tail_bytes() const { return written_ + pending_.size(); }
    bool read_unit(const unit_ref &r, std::string *bytes);
    uint64_t first_needed_segment() const;
    void remove_taken_segments() { remove_taken_segments(first_needed_segment()); }
    void remove_taken_segments(uint64_t needed);
    void write_cursor();
    void cursor_moved(uint64_t needed);

    const gps_spool_counters &counters_;
    std::string dir_;
    uint64_t max_bytes_ = GPS_SPOOL_MAX_BYTES;
    bool drain_ = false;
    bool usable_ = false;      // the folder is ours and a folder
    uint64_t foreign_max_ = 0; // the highest segment number any entry's name holds
    std::deque<unit_ref> units_;
    uint64_t bytes_ = 0;            // of the units and the open unit
    std::deque<uint64_t> segments_; // readable segment files, oldest first
    std::vector<unread> unread_;    // segments that could not be read yet
    // The segment written now: written_ bytes on disk, pending_ after them in memory.
    uint64_t tail_segment_ = 1;
    uint64_t written_ = 0;
    std::string pending_;
    gps_file tail_;
    bool tail_failed_ = false;
    bool open_ = false;
    uint64_t open_offset_ = 0;
    int64_t open_made_ = 0;
    gps_file reader_;
    uint64_t reader_segment_ = 0;
    gps_file cursor_;
    bool cursor_behind_ = false; // units were taken since the cursor was last written
    std::chrono::steady_clock::time_point cursor_written_at_{};
    gps_log_gate full_log_{std::chrono::seconds(1)};
    gps_log_gate write_failed_log_{std::chrono::seconds(1)};
    gps_log_gate damaged_log_{std::chrono::seconds(1)};
    gps_log_gate read_later_log_{std::chrono::seconds(1)};
    gps_log_gate retry_gate_{std::chrono::seconds(1)};  // a refused disk is tried again once a second
    gps_log_gate unread_gate_{std::chrono::seconds(1)}; // segments that could not be read yet
};
