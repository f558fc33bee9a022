#include "gps_spool.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <zlib.h>

#include "crc32.h"
#include "gps_hex.h"
#include "gps_log.h"
#include "gps_log_gate.h"
#include "gps_stats.h"

#if defined(_WIN32)
const char *const GPS_SPOOL_DIR = "var\\platform\\gps_spool";
#else
const char *const GPS_SPOOL_DIR = "var/platform/gps_spool";
#endif

namespace {

void count_upload_loss(gps_spool_loss loss)
{
    gps_stat_add(loss == gps_spool_loss::full      ? gps_stat::spool_dropped_full
                 : loss == gps_spool_loss::damaged ? gps_stat::spool_dropped_damaged
                                                   : gps_stat::spool_write_failed);
}

} // namespace

const gps_spool_counters GPS_UPLOAD_SPOOL{"spool", count_upload_loss, gps_stats_set_spool};

namespace {

constexpr uint32_t RECORD_MAGIC = 0x42535047;   // "GPSB": the body as it is
constexpr uint32_t DEFLATED_MAGIC = 0x5A535047; // "GPSZ": the body's length, then the body deflated
constexpr std::size_t HEAD_LEN = 20;
constexpr uint32_t CURSOR_MAGIC = 0x43535047; // "GPSC"
constexpr std::size_t CURSOR_LEN = 24;
constexpr uint32_t MAX_BODY = 1u << 20;
constexpr char SUFFIX[] = ".spool";
constexpr std::size_t SUFFIX_LEN = sizeof SUFFIX - 1;

void put32(unsigned char *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<unsigned char>(v >> (8 * i));
    }
}
void put64(unsigned char *p, uint64_t v)
{
    for (int i = 0; i < 8; ++i) {
        p[i] = static_cast<unsigned char>(v >> (8 * i));
    }
}
uint32_t get32(const unsigned char *p)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    return v;
}
uint64_t get64(const unsigned char *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    return v;
}

uint32_t crc_of(const void *data, std::size_t len)
{
    return crc32_calc(static_cast<const unsigned char *>(data), static_cast<uint32_t>(len));
}

// The segment number of a file name "<16 hex digits>.spool"; false for any other name.
bool segment_of(const std::string &name, uint64_t *segment)
{
    if (name.size() != 16 + SUFFIX_LEN || name.compare(16, SUFFIX_LEN, SUFFIX) != 0) {
        return false;
    }
    uint64_t v = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        const char c = name[i];
        const int d = gps_hex_value(c);
        if (d < 0 || (c >= 'A' && c <= 'F')) { // the spool names its files in lower case
            return false;
        }
        v = (v << 4) | static_cast<uint64_t>(d);
    }
    *segment = v;
    return true;
}

// One deflate state per thread, reset for each body: compress2 would allocate and clear about
// 270 KB of state for every batch, which cost more than the deflate of a small batch itself.
class deflater {
  public:
    deflater()
    {
        ok_ = deflateInit(&z_, Z_BEST_SPEED) == Z_OK;
    }
    ~deflater()
    {
        if (ok_) {
            deflateEnd(&z_);
        }
    }
    deflater(const deflater &) = delete;
    deflater &operator=(const deflater &) = delete;

    // Deflates in (one zlib stream) into out, of *len bytes; *len becomes what was written.
    bool run(const Bytef *in, uLong in_len, Bytef *out, uLongf *len)
    {
        if (!ok_ || deflateReset(&z_) != Z_OK) {
            return false;
        }
        z_.next_in = const_cast<Bytef *>(in);
        z_.avail_in = static_cast<uInt>(in_len);
        z_.next_out = out;
        z_.avail_out = static_cast<uInt>(*len);
        if (deflate(&z_, Z_FINISH) != Z_STREAM_END) {
            return false;
        }
        *len = z_.total_out;
        return true;
    }

  private:
    z_stream z_{};
    bool ok_ = false;
};

// The stored form of a deflated body: its length (4 bytes), then zlib's stream. False when
// deflating would not make it smaller (or fails): the body is then stored as it is.
bool deflate_body(std::string_view body, std::string *out)
{
    static thread_local deflater t_deflater;
    uLongf cap = compressBound(static_cast<uLong>(body.size()));
    out->resize(4 + cap);
    auto *p = reinterpret_cast<unsigned char *>(out->data());
    put32(p, static_cast<uint32_t>(body.size()));
    if (!t_deflater.run(reinterpret_cast<const Bytef *>(body.data()), static_cast<uLong>(body.size()), p + 4, &cap) ||
        4 + cap >= body.size()) {
        return false;
    }
    out->resize(4 + cap);
    return true;
}

bool inflate_body(std::string_view stored, std::string *body)
{
    if (stored.size() < 4) {
        return false;
    }
    const uint32_t len = get32(reinterpret_cast<const unsigned char *>(stored.data()));
    if (len > MAX_BODY) {
        return false;
    }
    body->resize(len);
    uLongf got = len;
    const int rc = uncompress(reinterpret_cast<Bytef *>(body->data()), &got,
                              reinterpret_cast<const Bytef *>(stored.data()) + 4, static_cast<uLong>(stored.size() - 4));
    return rc == Z_OK && got == len;
}


} // namespace

std::string gps_spool::segment_path(uint64_t segment) const
{
    char name[32];
    std::snprintf(name, sizeof name, "%016" PRIx64 "%s", segment, SUFFIX);
    return (std::filesystem::path(dir_) / name).string();
}

std::string gps_spool::cursor_path() const
{
    return (std::filesystem::path(dir_) / "cursor").string();
}

bool gps_spool::open(const std::string &dir, uint64_t max_bytes)
{
    close();
    dir_ = dir;
    max_bytes_ = max_bytes;
    if (!gps_make_dirs(dir_)) {
        GPS_LOG(LOG_LEVEL_FAILURE, "!gps_make_dirs(spool)");
        return false;
    }
    uint64_t cursor_segment = 0;
    uint64_t cursor_offset = 0;
    if (!cursor_.open(cursor_path(), gps_file::mode::read_write)) {
        GPS_LOG(LOG_LEVEL_FAILURE, "!open(spool cursor)");
        return false;
    }
    unsigned char c[CURSOR_LEN];
    if (cursor_.read_at(0, c, sizeof c) && get32(c) == CURSOR_MAGIC && get32(c + 20) == crc_of(c, 20)) {
        cursor_segment = get64(c + 4);
        cursor_offset = get64(c + 12);
    }

    std::vector<uint64_t> segments;
    for (const std::string &name : gps_list_files(dir_)) {
        uint64_t segment = 0;
        if (segment_of(name, &segment)) {
            segments.push_back(segment);
        }
    }
    std::sort(segments.begin(), segments.end());
    // A cursor that names no segment of this folder (nor the one after the last) is not ours:
    // everything is posted again rather than anything lost.
    const bool cursor_known = segments.empty() || cursor_segment == segments.back() + 1 ||
                              std::binary_search(segments.begin(), segments.end(), cursor_segment);
    if (!cursor_known) {
        GPS_LOG(LOG_LEVEL_FAILURE, "%s: cursor names no segment, every batch is kept", counters_.name);
        cursor_segment = 0;
        cursor_offset = 0;
    }
    segments_.clear();
    for (const uint64_t segment : segments) {
        if (segment < cursor_segment) {
            gps_remove_file(segment_path(segment)); // taken by the server before the stop
            continue;
        }
        segments_.push_back(segment);
        load_segment(segment, segment == cursor_segment ? cursor_offset : 0);
    }
    // New batches go to a segment of their own: what an earlier run wrote is never appended to.
    tail_segment_ = segments.empty() ? std::max<uint64_t>(cursor_segment, 1) : segments.back() + 1;
    if (!records_.empty()) {
        GPS_LOG(LOG_LEVEL_PROGRESS, "%s: %llu batches (%llu bytes) waiting from an earlier run", counters_.name,
                static_cast<unsigned long long>(records_.size()), static_cast<unsigned long long>(bytes_));
    }
    while (bytes_ > max_bytes_ && !records_.empty()) {
        drop_front(true);
    }
    publish();
    return start_segment();
}

void gps_spool::load_segment(uint64_t segment, uint64_t from)
{
    const std::string path = segment_path(segment);
    std::string data;
    if (!gps_read_whole_file(path, &data, GPS_SPOOL_SEGMENT_BYTES + MAX_BODY + HEAD_LEN)) {
        GPS_LOG(LOG_LEVEL_FAILURE, "spool: segment %s cannot be read, dropped", path.c_str());
        counters_.count(gps_spool_loss::damaged);
        gps_remove_file(path);
        return;
    }
    uint64_t offset = 0;
    while (offset < data.size()) {
        const auto *p = reinterpret_cast<const unsigned char *>(data.data()) + offset;
        const uint64_t left = data.size() - offset;
        const uint32_t magic = left >= HEAD_LEN ? get32(p) : 0;
        const bool head_ok = (magic == RECORD_MAGIC || magic == DEFLATED_MAGIC) && get32(p + 4) <= MAX_BODY;
        const uint32_t len = head_ok ? get32(p + 4) : 0;
        if (!head_ok || left - HEAD_LEN < len || crc_of(p + HEAD_LEN, len) != get32(p + 16)) {
            GPS_LOG(LOG_LEVEL_FAILURE, "spool: half-written batch dropped, %s at %llu", path.c_str(),
                    static_cast<unsigned long long>(offset));
            counters_.count(gps_spool_loss::damaged);
            gps_truncate_file(path, offset);
            break;
        }
        if (offset >= from) {
            records_.push_back(record{next_id_++, segment, offset, len, static_cast<int64_t>(get64(p + 8)), {},
                                      magic == DEFLATED_MAGIC});
            bytes_ += HEAD_LEN + len;
        }
        offset += HEAD_LEN + len;
    }
}

void gps_spool::close()
{
    tail_.close();
    reader_.close();
    cursor_.close();
    tail_open_ = false;
    segments_.clear();
    records_.clear();
    bytes_ = 0;
    memory_bytes_ = 0;
}

bool gps_spool::start_segment()
{
    tail_.close();
    tail_size_ = 0;
    tail_open_ = tail_.open(segment_path(tail_segment_), gps_file::mode::append);
    if (segments_.empty() || segments_.back() != tail_segment_) {
        segments_.push_back(tail_segment_);
    }
    if (!tail_open_) {
        GPS_LOG(LOG_LEVEL_FAILURE, "!open(spool segment)");
    }
    return tail_open_;
}

bool gps_spool::append(std::string_view body, int64_t made)
{
    if (body.size() > MAX_BODY) {
        GPS_LOG(LOG_LEVEL_FAILURE, "body.size() > MAX_BODY");
        counters_.count(gps_spool_loss::write_failed);
        return false;
    }
    if (!tail_open_ && reopen_gate_.pass()) {
        // The disk may take batches again (space freed, folder back): try a fresh segment.
        if (gps_make_dirs(dir_)) {
            if (!cursor_.is_open()) {
                cursor_.open(cursor_path(), gps_file::mode::read_write);
            }
            ++tail_segment_;
            start_segment();
        }
    }
    // A form body of percent-encoded JSON deflates to a fraction of its size, so the bound holds
    // several times more batches; a body that would not shrink is written as it is.
    std::string stored;
    const bool deflated = deflate_body(body, &stored);
    const std::string_view payload = deflated ? std::string_view(stored) : body;
    const uint64_t size = HEAD_LEN + payload.size();
    while (!records_.empty() && bytes_ + size > max_bytes_) {
        drop_front(true);
    }
    if (tail_size_ > 0 && tail_size_ + size > GPS_SPOOL_SEGMENT_BYTES) {
        ++tail_segment_;
        start_segment();
    }
    std::string rec(HEAD_LEN, '\0');
    auto *h = reinterpret_cast<unsigned char *>(rec.data());
    put32(h, deflated ? DEFLATED_MAGIC : RECORD_MAGIC);
    put32(h + 4, static_cast<uint32_t>(payload.size()));
    put64(h + 8, static_cast<uint64_t>(made));
    put32(h + 16, crc_of(payload.data(), payload.size()));
    rec.append(payload);
    // One write per record: a record is either whole in the file or cut at its end.
    if (!tail_open_ || !tail_.append(rec.data(), rec.size())) {
        counters_.count(gps_spool_loss::write_failed);
        if (const uint64_t failed = write_failed_log_.count()) {
            GPS_LOG(LOG_LEVEL_FAILURE, "spool: %llu batches not written to %s, kept in memory",
                    static_cast<unsigned long long>(failed), segment_path(tail_segment_).c_str());
        }
        // The segment's end is unknown now: later batches go to a fresh one.
        if (tail_open_) {
            ++tail_segment_;
            start_segment();
        }
        while (memory_bytes_ + size > GPS_SPOOL_MEMORY_BYTES && drop_oldest_in_memory()) {
        }
        records_.push_back(record{next_id_++, MEMORY, 0, static_cast<uint32_t>(payload.size()), made,
                                  std::string(payload), deflated});
        memory_bytes_ += size;
        bytes_ += size;
        publish();
        return true;
    }
    records_.push_back(
        record{next_id_++, tail_segment_, tail_size_, static_cast<uint32_t>(payload.size()), made, {}, deflated});
    tail_size_ += size;
    bytes_ += size;
    publish();
    return true;
}

bool gps_spool::drop_oldest_in_memory()
{
    for (auto it = records_.begin(); it != records_.end(); ++it) {
        if (it->segment == MEMORY) {
            const uint64_t size = HEAD_LEN + it->len;
            memory_bytes_ -= size;
            bytes_ -= size;
            records_.erase(it);
            counters_.count(gps_spool_loss::full);
            return true;
        }
    }
    return false;
}

// A batch's body, read back (and inflated); false, with a log line, when it cannot be.
bool gps_spool::read(const record &r, std::string *body)
{
    if (r.segment == MEMORY) {
        if (!r.deflated) {
            *body = r.kept;
            return true;
        }
        if (inflate_body(r.kept, body)) {
            return true;
        }
        GPS_LOG(LOG_LEVEL_FAILURE, "spool: batch cannot be inflated, dropped");
        return false;
    }
    if (!reader_.is_open() || reader_segment_ != r.segment) {
        reader_.close();
        reader_segment_ = r.segment;
        reader_.open(segment_path(r.segment), gps_file::mode::read_write);
    }
    std::string stored(r.len, '\0');
    if (reader_.is_open() && (r.len == 0 || reader_.read_at(r.offset + HEAD_LEN, stored.data(), r.len))) {
        if (!r.deflated) {
            *body = std::move(stored);
            return true;
        }
        if (inflate_body(stored, body)) {
            return true;
        }
    }
    GPS_LOG(LOG_LEVEL_FAILURE, "spool: batch cannot be read from %s, dropped", segment_path(r.segment).c_str());
    return false;
}

bool gps_spool::front(std::string *body)
{
    while (!records_.empty()) {
        if (read(records_.front(), body)) {
            return true;
        }
        counters_.count(gps_spool_loss::damaged);
        drop_front(false);
    }
    return false;
}

bool gps_spool::read_from(uint64_t id, uint64_t *got, std::string *body)
{
    auto it = std::lower_bound(records_.begin(), records_.end(), id,
                               [](const record &r, uint64_t v) { return r.id < v; });
    while (it != records_.end()) {
        if (read(*it, body)) {
            *got = it->id;
            return true;
        }
        counters_.count(gps_spool_loss::damaged);
        if (it == records_.begin()) {
            drop_front(false);
            it = records_.begin();
            continue;
        }
        // Behind the oldest: the cursor does not move, the batch's bytes stay in its segment.
        bytes_ -= HEAD_LEN + it->len;
        if (it->segment == MEMORY) {
            memory_bytes_ -= HEAD_LEN + it->len;
        }
        it = records_.erase(it);
        publish();
    }
    return false;
}

void gps_spool::pop()
{
    if (records_.empty()) {
        return;
    }
    drop_front(false);
}

void gps_spool::drop_front(bool counted_as_full)
{
    const record r = records_.front();
    records_.pop_front();
    bytes_ -= HEAD_LEN + r.len;
    if (r.segment == MEMORY) {
        memory_bytes_ -= HEAD_LEN + r.len;
    }
    if (counted_as_full) {
        counters_.count(gps_spool_loss::full);
        if (const uint64_t dropped = full_log_.count()) {
            GPS_LOG(LOG_LEVEL_FAILURE, "%s full, %llu oldest batches dropped", counters_.name,
                    static_cast<unsigned long long>(dropped));
        }
    }
    uint64_t next_segment = tail_segment_;
    for (const record &later : records_) {
        if (later.segment != MEMORY) {
            next_segment = later.segment;
            break;
        }
    }
    remove_segments_before(next_segment);
    write_cursor();
    publish();
}

void gps_spool::remove_segments_before(uint64_t segment)
{
    while (segments_.size() > 1 && segments_.front() < segment) {
        if (reader_.is_open() && reader_segment_ == segments_.front()) {
            reader_.close();
        }
        gps_remove_file(segment_path(segments_.front()));
        segments_.pop_front();
    }
}

void gps_spool::write_cursor()
{
    uint64_t segment = tail_segment_;
    uint64_t offset = tail_size_;
    for (const record &r : records_) {
        if (r.segment != MEMORY) {
            segment = r.segment;
            offset = r.offset;
            break;
        }
    }
    unsigned char c[CURSOR_LEN];
    put32(c, CURSOR_MAGIC);
    put64(c + 4, segment);
    put64(c + 12, offset);
    put32(c + 20, crc_of(c, 20));
    if (cursor_.is_open() && !cursor_.write_at(0, c, sizeof c)) {
        // A stale cursor only means that taken batches are posted again after a restart.
        GPS_LOG(LOG_LEVEL_FAILURE, "!write(spool cursor)");
    }
}

void gps_spool::publish() const
{
    counters_.set_gauges({records_.size(), bytes_, oldest_time()});
}
