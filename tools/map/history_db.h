// One day's history database (SQLite, WAL): its schema, the writes of a batch and the reads of
// a track. A file holds the fixes received on one UTC day, so that old days go as whole files.
//
//   device(id, name, first, last, fixes)      one row per device seen that day
//   chunk(device, t0, t1, n, data)            up to CHUNK_MAX_FIXES fixes of a device, received
//                                             from t0 to t1 (ms), encoded by history_codec.h
//   outrange(device, rx, time)                one row per out-of-range event
// with indexes on (device, t0) and (device, rx).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "history_codec.h"

namespace gps_map {

constexpr size_t CHUNK_MAX_FIXES = 64;
constexpr int64_t CHUNK_MAX_SPAN_MS = 5000; // a chunk's last fix at most this after its first

struct OutrangeRow {
    int64_t rx_ms;
    int64_t time;
};

struct DeviceSummary {
    std::string name;
    int64_t first = 0, last = 0;
    uint64_t fixes = 0;
};

class HistoryDb {
  public:
    // For writing: created with its schema when absent. nullptr with *error.
    static std::unique_ptr<HistoryDb> open_for_writing(const std::string &path, std::string *error);
    // For reading only; nullptr when it cannot be opened (*error).
    static std::unique_ptr<HistoryDb> open_for_reading(const std::string &path, std::string *error);
    ~HistoryDb();
    HistoryDb(const HistoryDb &) = delete;
    HistoryDb &operator=(const HistoryDb &) = delete;

    // Writing, in a transaction. Every call returns false with *error on failure; the caller
    // then rolls back.
    bool begin(std::string *error);
    bool commit(std::string *error);
    void rollback();
    bool insert_chunk(const std::string &device, int64_t t0, int64_t t1, size_t n, const std::string &data,
                      std::string *error);
    bool insert_outrange(const std::string &device, int64_t rx_ms, int64_t time, std::string *error);
    // Adds a batch's fixes to the device's row.
    bool add_to_device(const std::string &device, int64_t first, int64_t last, uint64_t fixes, std::string *error);

    // Reading. *known: the file has the device.
    bool read_track(const std::string &device, int64_t from_ms, int64_t to_ms, size_t max_fixes,
                    std::vector<StoredFix> *fixes, std::vector<OutrangeRow> *outrange, bool *known,
                    bool *too_many, std::string *error);
    bool read_devices(std::vector<DeviceSummary> *out, std::string *error);

    // The last SQLite result code of a failure (SQLITE_FULL, SQLITE_IOERR...).
    int last_code() const { return last_code_; }

  private:
    explicit HistoryDb(sqlite3 *db) : db_(db) {}
    bool exec(const char *sql, std::string *error);
    bool fail(const char *what, std::string *error);
    sqlite3_stmt *prepared(int slot, const char *sql, std::string *error);
    bool device_key(const std::string &device, bool create, int64_t *key, std::string *error);

    sqlite3 *db_;
    sqlite3_stmt *stmts_[12] = {};
    std::unordered_map<std::string, int64_t> keys_; // device name -> row id, as committed
    std::unordered_map<std::string, int64_t> new_keys_; // created in the open transaction
    int last_code_ = SQLITE_OK;
};

} // namespace gps_map
