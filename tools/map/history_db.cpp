/*
 * Keeps one SQLite file behind a single connection and a set of statements that are prepared on
 * first use and then reused. A writer calls begin(), the insert and add calls, then commit() or
 * rollback(); these writes turn the device name into a row id through device_key(), which creates
 * the row when it is absent. Ids created in an open transaction wait in new_keys_ and move to
 * keys_ at commit, so a rollback leaves no id of a lost row in the cache. The reads share the same
 * helpers, and a failed call returns false with a text and sets last_code_.
 */
#include "history_db.h"

#include <algorithm>

namespace gps_map {

namespace {

// Indexes into stmts_, one per SQL text. SLOTS stays last, so it is the number of statements, 9
// here.
enum Slot { INSERT_CHUNK, INSERT_OUTRANGE, FIND_DEVICE, INSERT_DEVICE, ADD_TO_DEVICE, READ_CHUNKS, READ_OUTRANGE,
            READ_DEVICES, DEVICE_FIXES, SLOTS };

// Run at each open for writing, hence IF NOT EXISTS; a column changed here does not reach a table
// that already exists. first and last may be NULL: a device row starts with its name alone and
// gets its times from add_to_device().
const char *const SCHEMA = "CREATE TABLE IF NOT EXISTS device(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, "
                           "first INTEGER, last INTEGER, fixes INTEGER NOT NULL DEFAULT 0);"
                           "CREATE TABLE IF NOT EXISTS chunk(device INTEGER NOT NULL, t0 INTEGER NOT NULL, "
                           "t1 INTEGER NOT NULL, n INTEGER NOT NULL, data BLOB NOT NULL);"
                           "CREATE INDEX IF NOT EXISTS chunk_device_time ON chunk(device, t0);"
                           "CREATE TABLE IF NOT EXISTS outrange(device INTEGER NOT NULL, rx INTEGER NOT NULL, "
                           "time INTEGER NOT NULL);"
                           "CREATE INDEX IF NOT EXISTS outrange_device_time ON outrange(device, rx);";

} // namespace

static_assert(SLOTS <= 12, "stmts_ holds every statement");

std::unique_ptr<HistoryDb> HistoryDb::open_for_writing(const std::string &path, std::string *error)
{
    sqlite3 *db = nullptr;
    // NOMUTEX leaves out the connection's own lock, so two threads must not use one object at the
    // same time.
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        *error = "cannot open " + path + ": " + (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        // SQLite can hand out a handle even when the open fails, and it must still be closed,
        // after its message was copied. Closing null does nothing.
        sqlite3_close(db);
        return nullptr;
    }
    // From here h owns the handle, so the early return below closes it too.
    std::unique_ptr<HistoryDb> h(new HistoryDb(db));
    sqlite3_busy_timeout(db, 5000);
    // WAL: readers (the track queries) go on while the writer writes; NORMAL sync: a commit is
    // durable at the next checkpoint, a crash loses no more than the last commits.
    std::string why;
    if (!h->exec("PRAGMA journal_mode=WAL", &why) || !h->exec("PRAGMA synchronous=NORMAL", &why) ||
        !h->exec(SCHEMA, &why)) {
        *error = path + ": " + why;
        return nullptr;
    }
    return h;
}

std::unique_ptr<HistoryDb> HistoryDb::open_for_reading(const std::string &path, std::string *error)
{
    sqlite3 *db = nullptr;
    // Without the CREATE flag a missing file is an error, not a new empty database.
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        *error = "cannot open " + path + ": " + (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, 5000);
    std::unique_ptr<HistoryDb> h(new HistoryDb(db));
    // A day is read through the page cache's own pages (no copy per page), 1 GB of it at most.
    std::string ignored;
    h->exec("PRAGMA mmap_size=1073741824", &ignored);
    return h;
}

HistoryDb::~HistoryDb()
{
    // Statements go before the connection: sqlite3_close() refuses to close while one is still
    // open. Finalizing an unused, null slot does nothing.
    for (sqlite3_stmt *s : stmts_) {
        sqlite3_finalize(s);
    }
    sqlite3_close(db_);
}

bool HistoryDb::fail(const char *what, std::string *error)
{
    // Reads the connection's most recent error, so it must run before another statement does. The
    // reset that callers make first keeps the failed step's error.
    last_code_ = sqlite3_errcode(db_);
    *error = std::string(what) + ": " + sqlite3_errmsg(db_);
    return false;
}

bool HistoryDb::exec(const char *sql, std::string *error)
{
    char *msg = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
    if (rc != SQLITE_OK) {
        last_code_ = rc;
        *error = msg != nullptr ? msg : sqlite3_errstr(rc);
        sqlite3_free(msg);
        return false;
    }
    return true;
}

// The SQL counts only the first time a slot is used; later calls get the kept statement whatever
// text they pass, so a slot must stay with one text. A failed prepare leaves the slot null and the
// next call tries again.
sqlite3_stmt *HistoryDb::prepared(int slot, const char *sql, std::string *error)
{
    if (stmts_[slot] == nullptr && sqlite3_prepare_v2(db_, sql, -1, &stmts_[slot], nullptr) != SQLITE_OK) {
        fail("prepare", error);
        return nullptr;
    }
    sqlite3_reset(stmts_[slot]);
    sqlite3_clear_bindings(stmts_[slot]);
    return stmts_[slot];
}

bool HistoryDb::begin(std::string *error)
{
    new_keys_.clear();
    return exec("BEGIN", error);
}

bool HistoryDb::commit(std::string *error)
{
    // A failed COMMIT leaves new_keys_ filled; the rollback() that has to follow clears it.
    if (!exec("COMMIT", error)) {
        return false;
    }
    keys_.insert(new_keys_.begin(), new_keys_.end());
    new_keys_.clear();
    return true;
}

void HistoryDb::rollback()
{
    std::string ignored;
    exec("ROLLBACK", &ignored); // SQLite may have rolled back already
    new_keys_.clear();
}

// Looks in the two maps first, then in the table. With create false an unknown device is no error:
// the call succeeds with *key = -1, which no row has, since SQLite numbers these rows from 1.
bool HistoryDb::device_key(const std::string &device, bool create, int64_t *key, std::string *error)
{
    if (auto it = keys_.find(device); it != keys_.end()) {
        *key = it->second;
        return true;
    }
    if (auto it = new_keys_.find(device); it != new_keys_.end()) {
        *key = it->second;
        return true;
    }
    sqlite3_stmt *s = prepared(FIND_DEVICE, "SELECT id FROM device WHERE name = ?1", error);
    if (s == nullptr) {
        return false;
    }
    // SQLITE_STATIC makes no copy: the name must live until the step is done. The stale pointer
    // left in the binding is cleared by prepared() before the next use.
    sqlite3_bind_text(s, 1, device.data(), static_cast<int>(device.size()), SQLITE_STATIC);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
        *key = sqlite3_column_int64(s, 0);
        sqlite3_reset(s);
        // Goes straight to keys_: a row created in the open transaction would have been found in
        // new_keys_ above, so this one is committed.
        keys_[device] = *key;
        return true;
    }
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) {
        return fail("find device", error);
    }
    if (!create) {
        *key = -1;
        return true;
    }
    s = prepared(INSERT_DEVICE, "INSERT INTO device(name) VALUES (?1)", error);
    if (s == nullptr) {
        return false;
    }
    sqlite3_bind_text(s, 1, device.data(), static_cast<int>(device.size()), SQLITE_STATIC);
    if (sqlite3_step(s) != SQLITE_DONE) {
        sqlite3_reset(s);
        return fail("insert device", error);
    }
    sqlite3_reset(s);
    *key = sqlite3_last_insert_rowid(db_);
    // The rowid is the device's id, because an INTEGER PRIMARY KEY column is an alias of it.
    new_keys_[device] = *key;
    return true;
}

// t0 and t1 must be the least and greatest rx of the chunk and at most CHUNK_MAX_SPAN_MS apart,
// because read_track() looks back no further than that for chunks that reach into its range. n
// must be the number of fixes encoded in data.
bool HistoryDb::insert_chunk(const std::string &device, int64_t t0, int64_t t1, size_t n, const std::string &data,
                             std::string *error)
{
    int64_t key;
    if (!device_key(device, true, &key, error)) {
        return false;
    }
    sqlite3_stmt *s = prepared(INSERT_CHUNK, "INSERT INTO chunk(device, t0, t1, n, data) VALUES (?1, ?2, ?3, ?4, ?5)",
                               error);
    if (s == nullptr) {
        return false;
    }
    sqlite3_bind_int64(s, 1, key);
    sqlite3_bind_int64(s, 2, t0);
    sqlite3_bind_int64(s, 3, t1);
    sqlite3_bind_int64(s, 4, static_cast<int64_t>(n));
    sqlite3_bind_blob(s, 5, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
    bool ok = sqlite3_step(s) == SQLITE_DONE;
    sqlite3_reset(s);
    return ok || fail("insert chunk", error);
}

bool HistoryDb::insert_outrange(const std::string &device, int64_t rx_ms, int64_t time, std::string *error)
{
    int64_t key;
    if (!device_key(device, true, &key, error)) {
        return false;
    }
    sqlite3_stmt *s = prepared(INSERT_OUTRANGE, "INSERT INTO outrange(device, rx, time) VALUES (?1, ?2, ?3)", error);
    if (s == nullptr) {
        return false;
    }
    sqlite3_bind_int64(s, 1, key);
    sqlite3_bind_int64(s, 2, rx_ms);
    sqlite3_bind_int64(s, 3, time);
    bool ok = sqlite3_step(s) == SQLITE_DONE;
    sqlite3_reset(s);
    return ok || fail("insert out-of-range event", error);
}

bool HistoryDb::add_to_device(const std::string &device, int64_t first, int64_t last, uint64_t fixes,
                              std::string *error)
{
    int64_t key;
    if (!device_key(device, true, &key, error)) {
        return false;
    }
    // SQLite's two-argument MIN and MAX give NULL if either side is NULL, so COALESCE takes the
    // new value for a fresh row. With first NULL and ?1 = 100 the result is 100; a later batch
    // with ?1 = 90 makes it 90.
    sqlite3_stmt *s = prepared(ADD_TO_DEVICE,
                               "UPDATE device SET first = COALESCE(MIN(first, ?1), ?1), last = COALESCE(MAX(last, ?2), "
                               "?2), fixes = fixes + ?3 WHERE id = ?4",
                               error);
    if (s == nullptr) {
        return false;
    }
    sqlite3_bind_int64(s, 1, first);
    sqlite3_bind_int64(s, 2, last);
    sqlite3_bind_int64(s, 3, static_cast<int64_t>(fixes));
    sqlite3_bind_int64(s, 4, key);
    bool ok = sqlite3_step(s) == SQLITE_DONE;
    sqlite3_reset(s);
    return ok || fail("update device", error);
}

// Appends the fixes and events with from_ms <= rx < to_ms. An unknown device gives true with
// *known false. *too_many is only ever set to true here, so the caller must clear it first.
bool HistoryDb::read_track(const std::string &device, int64_t from_ms, int64_t to_ms, size_t max_fixes,
                           std::vector<StoredFix> *fixes, std::vector<OutrangeRow> *outrange, bool *known,
                           bool *too_many, std::string *error)
{
    int64_t key;
    if (!device_key(device, false, &key, error)) {
        return false;
    }
    *known = key >= 0;
    if (key < 0) {
        return true;
    }
    // The day's count of the device's fixes: room for all of them at once (a day at 10 Hz is
    // 864,000), not a vector grown and copied twenty times.
    if (sqlite3_stmt *c = prepared(DEVICE_FIXES, "SELECT fixes FROM device WHERE id = ?1", error)) {
        sqlite3_bind_int64(c, 1, key);
        if (sqlite3_step(c) == SQLITE_ROW) {
            // A negative count is raised to 0 before the cast, which would otherwise turn it into
            // a huge number. With 864,000 fixes and a max_fixes of 100,000 room is made for
            // 100,064: the limit and one chunk past it.
            uint64_t day = static_cast<uint64_t>(std::max<int64_t>(0, sqlite3_column_int64(c, 0)));
            fixes->reserve(fixes->size() + std::min<uint64_t>(day, max_fixes) + CHUNK_MAX_FIXES);
        }
        sqlite3_reset(c);
    } else {
        return false;
    }
    sqlite3_stmt *s = prepared(READ_CHUNKS,
                               "SELECT n, data, t0, t1 FROM chunk WHERE device = ?1 AND t0 >= ?2 AND t0 < ?3 ORDER BY t0, rowid",
                               error);
    if (s == nullptr) {
        return false;
    }
    sqlite3_bind_int64(s, 1, key);
    // A chunk that starts before the range can still end in it. For from_ms = 10,000 the search
    // begins at t0 = 5,000, since such a chunk may last until 10,000.
    sqlite3_bind_int64(s, 2, from_ms - CHUNK_MAX_SPAN_MS);
    sqlite3_bind_int64(s, 3, to_ms);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        int64_t n = sqlite3_column_int64(s, 0);
        // The blob belongs to SQLite and is valid until the next step or reset, so it is decoded
        // within this turn.
        const void *data = sqlite3_column_blob(s, 1);
        int len = sqlite3_column_bytes(s, 1);
        const size_t start = fixes->size();
        // Straight into the answer; the fixes of a chunk at either end of the range that fall
        // outside it are taken out again.
        // t0 and t1 are the least and the greatest rx of the chunk.
        const int64_t t0 = sqlite3_column_int64(s, 2), t1 = sqlite3_column_int64(s, 3);
        // The stored count is checked before it is used: at least 1, which makes the unsigned cast
        // sound, and at most 256.
        if (n < 1 || static_cast<uint64_t>(n) > CHUNK_MAX_FIXES * 4 ||
            !decode_chunk(static_cast<const uint8_t *>(data), static_cast<size_t>(len), static_cast<size_t>(n), fixes)) {
            sqlite3_reset(s);
            last_code_ = SQLITE_CORRUPT;
            *error = "a chunk of " + device + " is not what was written (n " + std::to_string(n) + ", " +
                     std::to_string(len) + " bytes)";
            return false;
        }
        // Chunks wholly inside skip the filter. For 10,000 to 20,000 a chunk of 9,000 to 12,000 is
        // filtered, and so is one ending at exactly 20,000, as the end is exclusive.
        if (t0 < from_ms || t1 >= to_ms) {
            fixes->erase(std::remove_if(fixes->begin() + static_cast<long>(start), fixes->end(),
                                        [&](const StoredFix &f) { return f.rx_ms < from_ms || f.rx_ms >= to_ms; }),
                         fixes->end());
        }
        // The limit counts what the caller's vector already held. Exactly max_fixes is allowed;
        // one more cuts the answer and returns before the out-of-range events are read.
        if (fixes->size() > max_fixes) {
            fixes->resize(max_fixes);
            *too_many = true;
            sqlite3_reset(s);
            return true;
        }
    }
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) {
        return fail("read chunks", error);
    }
    s = prepared(READ_OUTRANGE, "SELECT rx, time FROM outrange WHERE device = ?1 AND rx >= ?2 AND rx < ?3 ORDER BY rx",
                 error);
    if (s == nullptr) {
        return false;
    }
    sqlite3_bind_int64(s, 1, key);
    sqlite3_bind_int64(s, 2, from_ms);
    sqlite3_bind_int64(s, 3, to_ms);
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        outrange->push_back({sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1)});
    }
    sqlite3_reset(s);
    return rc == SQLITE_DONE || fail("read out-of-range events", error);
}

bool HistoryDb::read_devices(std::vector<DeviceSummary> *out, std::string *error)
{
    sqlite3_stmt *s = prepared(READ_DEVICES, "SELECT name, first, last, fixes FROM device ORDER BY name", error);
    if (s == nullptr) {
        return false;
    }
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        DeviceSummary d;
        const unsigned char *name = sqlite3_column_text(s, 0);
        d.name.assign(reinterpret_cast<const char *>(name), static_cast<size_t>(sqlite3_column_bytes(s, 0)));
        // NULL reads as 0, so a device without any batch added shows first and last as 0.
        d.first = sqlite3_column_int64(s, 1);
        d.last = sqlite3_column_int64(s, 2);
        d.fixes = static_cast<uint64_t>(sqlite3_column_int64(s, 3));
        out->push_back(std::move(d));
    }
    sqlite3_reset(s);
    return rc == SQLITE_DONE || fail("read devices", error);
}

} // namespace gps_map
