#include "gps_spool.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <zlib.h>

#include "gps_hex.h"
#include "gps_log.h"
#include "gps_stats.h"

namespace {

void count_upload_loss(gps_spool_loss loss)
{
    gps_stat_add(loss == gps_spool_loss::full      ? gps_stat::spool_dropped_full
                 : loss == gps_spool_loss::damaged ? gps_stat::spool_dropped_damaged
                                                   : gps_stat::spool_write_failed);
}

} // namespace

const gps_spool_counters GPS_UPLOAD_SPOOL{"spool", count_upload_loss, nullptr};

namespace {

// Magics, little-endian: "GPSr" a record, "GPSe" a record that ends its unit; the first
// format's "GPSB" (a form body as it is) and "GPSZ" (its length, then the body deflated), each
// a unit of its own. All begin with "GPS", which the search after a damaged record looks for.
constexpr uint32_t RECORD_MAGIC = 0x72535047;
constexpr uint32_t RECORD_END_MAGIC = 0x65535047;
constexpr uint32_t FIRST_RAW_MAGIC = 0x42535047;
constexpr uint32_t FIRST_DEFLATED_MAGIC = 0x5A535047;
constexpr std::size_t HEAD_LEN = 20;
constexpr uint32_t CURSOR_MAGIC = 0x43535047; // "GPSC"
constexpr std::size_t CURSOR_LEN = 24;
constexpr auto CURSOR_WRITE_INTERVAL = std::chrono::milliseconds(20);
// The longest record after its head: the first format's bodies were up to 1 MiB, deflated
// ones 4 bytes more.
constexpr uint32_t MAX_LEN = GPS_SPOOL_RECORD_MAX + 8;
constexpr char SUFFIX[] = ".spool";
constexpr std::size_t SUFFIX_LEN = sizeof SUFFIX - 1;
constexpr char CURSOR_NAME[] = "cursor";
constexpr std::size_t READ_CHUNK = std::size_t{1} << 20;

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
    return static_cast<uint32_t>(crc32(0L, static_cast<const Bytef *>(data), static_cast<uInt>(len)));
}

bool known_magic(uint32_t magic)
{
    return magic == RECORD_MAGIC || magic == RECORD_END_MAGIC || magic == FIRST_RAW_MAGIC ||
           magic == FIRST_DEFLATED_MAGIC;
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

// A unit appended whole (append) is stored deflated when that makes it smaller: this kind, then
// the body's length (4 bytes), then zlib's stream.
constexpr uint8_t KIND_BODY_DEFLATED = 253;

// One deflate state per thread, reset for each body: compress2 would allocate and clear about
// 270 KB of state for every body, which cost more than the deflate of a small body itself.
class deflater {
  public:
    deflater() { ok_ = deflateInit(&z_, Z_BEST_SPEED) == Z_OK; }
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
    if (len > GPS_SPOOL_RECORD_MAX) {
        return false;
    }
    body->resize(len);
    uLongf got = len;
    const int rc =
        uncompress(reinterpret_cast<Bytef *>(body->data()), &got,
                   reinterpret_cast<const Bytef *>(stored.data()) + 4, static_cast<uLong>(stored.size() - 4));
    return rc == Z_OK && got == len;
}

// A record found at an offset: its head's fields, checked against what follows.
struct found_record {
    uint32_t magic;
    uint32_t len; // after the head
    int64_t made;
    const unsigned char *payload;
    bool ends_unit() const { return magic != RECORD_MAGIC; }
    uint64_t size() const { return HEAD_LEN + len; }
};

// Bytes of a segment from the file, a window of it at a time, so a file of any size is read
// with bounded memory.
class file_window {
  public:
    file_window(gps_file &file, uint64_t size) : file_(file), size_(size) {}

    // The n bytes at off; null past the end or when the read failed (failed() tells).
    const unsigned char *get(uint64_t off, std::size_t n)
    {
        if (off > size_ || n > size_ - off) {
            return nullptr;
        }
        if (off < base_ || off + n > base_ + buf_.size()) {
            base_ = off;
            buf_.resize(static_cast<std::size_t>(std::min<uint64_t>(size_ - off, std::max(n, READ_CHUNK))));
            if (!file_.read_at(off, buf_.data(), buf_.size())) {
                failed_ = true;
                buf_.clear();
                return nullptr;
            }
        }
        return reinterpret_cast<const unsigned char *>(buf_.data()) + (off - base_);
    }
    uint64_t size() const { return size_; }
    bool failed() const { return failed_; }

  private:
    gps_file &file_;
    uint64_t size_;
    uint64_t base_ = 0;
    std::string buf_;
    bool failed_ = false;
};

// Bytes already in memory (a unit read back).
class memory_window {
  public:
    explicit memory_window(std::string_view bytes) : bytes_(bytes) {}
    const unsigned char *get(uint64_t off, std::size_t n) const
    {
        if (off > bytes_.size() || n > bytes_.size() - off) {
            return nullptr;
        }
        return reinterpret_cast<const unsigned char *>(bytes_.data()) + off;
    }
    uint64_t size() const { return bytes_.size(); }
    bool failed() const { return false; }

  private:
    std::string_view bytes_;
};

// The record at off, when its head is sound and its CRC matches what follows.
template <typename Window> bool record_at(Window &w, uint64_t off, found_record *rec)
{
    const unsigned char *h = w.get(off, HEAD_LEN);
    if (h == nullptr) {
        return false;
    }
    const uint32_t magic = get32(h);
    const uint32_t len = get32(h + 4);
    const bool new_format = magic == RECORD_MAGIC || magic == RECORD_END_MAGIC;
    if (!known_magic(magic) || len > MAX_LEN || (new_format && len == 0)) {
        return false;
    }
    const uint32_t crc = get32(h + 16);
    const int64_t made = static_cast<int64_t>(get64(h + 8));
    const unsigned char *p = w.get(off + HEAD_LEN, len);
    if (p == nullptr || crc_of(p, len) != crc) {
        return false;
    }
    *rec = found_record{magic, len, made, p};
    return true;
}

// The next offset after from where a sound record begins; UINT64_MAX when there is none.
template <typename Window> uint64_t next_record(Window &w, uint64_t from)
{
    for (uint64_t off = from; off + HEAD_LEN <= w.size() && !w.failed(); ++off) {
        const unsigned char *h = w.get(off, 4);
        if (h == nullptr) {
            break;
        }
        found_record rec{};
        if (h[0] == 'G' && h[1] == 'P' && h[2] == 'S' && known_magic(get32(h)) && record_at(w, off, &rec)) {
            return off;
        }
    }
    return UINT64_MAX;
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
    return (std::filesystem::path(dir_) / CURSOR_NAME).string();
}

bool gps_spool::open(const std::string &dir, uint64_t max_bytes, bool drain)
{
    close();
    dir_ = dir;
    max_bytes_ = max_bytes;
    drain_ = drain;
    tail_failed_ = false;
    foreign_max_ = 0;
    if (!drain && gps_entry_kind_of(dir_) == gps_entry_kind::missing) {
        gps_make_dirs(dir_);
    }
    std::vector<gps_dir_entry> entries;
    if (gps_entry_kind_of(dir_) != gps_entry_kind::directory || !gps_list_dir(dir_, &entries)) {
        GPS_LOG(LOG_LEVEL_FAILURE, "%s: %s is no folder that can be read, records are kept in memory", counters_.name,
                dir_.c_str());
        tail_failed_ = true;
        return false;
    }
    usable_ = true;

    std::vector<uint64_t> names;
    gps_entry_kind cursor_kind = gps_entry_kind::missing;
    take_foreign(entries, &names, &cursor_kind);
    std::sort(names.begin(), names.end());

    // A cursor that is not a regular file is not the spool's: it is left alone, and without
    // one every unit is kept.
    uint64_t cursor_segment = 0;
    uint64_t cursor_offset = 0;
    bool cursor_valid = false;
    if (cursor_kind == gps_entry_kind::regular || (cursor_kind == gps_entry_kind::missing && !drain)) {
        cursor_valid = read_cursor(&cursor_segment, &cursor_offset);
    }

    struct segment_state {
        uint64_t segment;
        loaded what;
    };
    std::vector<segment_state> found;
    for (const uint64_t segment : names) {
        found.push_back({segment, load_segment(segment)});
        if (found.back().what.foreign) {
            found.pop_back();
        }
    }
    if (cursor_valid && !found.empty()) {
        const auto named = std::find_if(found.begin(), found.end(),
                                        [&](const segment_state &s) { return s.segment == cursor_segment; });
        if (cursor_segment > std::max(found.back().segment, foreign_max_) + 1) {
            GPS_LOG(LOG_LEVEL_FAILURE, "%s: cursor names no segment, ignored: every batch is kept", counters_.name);
            cursor_valid = false;
        } else if (named != found.end() && named->what.read) {
            const bool inside =
                std::any_of(named->what.units.begin(), named->what.units.end(), [&](const unit_ref &u) {
                    return u.offset < cursor_offset && cursor_offset < u.offset + u.len;
                });
            if (cursor_offset > named->what.end || inside) {
                GPS_LOG(LOG_LEVEL_FAILURE,
                        "%s: cursor names offset %llu of %s, past its end or inside a batch; ignored, every batch "
                        "is kept",
                        counters_.name, static_cast<unsigned long long>(cursor_offset),
                        segment_path(cursor_segment).c_str());
                cursor_valid = false;
            }
        }
    }

    std::vector<uint64_t> taken; // segment files with nothing left to give
    uint64_t last = std::max(foreign_max_, cursor_valid ? cursor_segment : 0);
    for (segment_state &s : found) {
        last = std::max(last, s.segment);
        if (cursor_valid && s.segment < cursor_segment) {
            taken.push_back(s.segment); // taken by the server before the stop
            continue;
        }
        const uint64_t from = cursor_valid && s.segment == cursor_segment ? cursor_offset : 0;
        if (!s.what.read) {
            unread_.push_back({s.segment, from});
            continue;
        }
        std::size_t kept = 0;
        for (const unit_ref &u : s.what.units) {
            if (u.offset >= from) {
                units_.push_back(u);
                bytes_ += u.len;
                ++kept;
            }
        }
        if (kept == 0) {
            taken.push_back(s.segment);
        } else {
            segments_.push_back(s.segment);
        }
    }
    // A run writes only to segments of its own, after every segment there is.
    tail_segment_ = last + 1;
    written_ = 0;
    if (!units_.empty()) {
        GPS_LOG(LOG_LEVEL_PROGRESS, "%s: %llu batches (%llu bytes) waiting from an earlier run in %s", counters_.name,
                static_cast<unsigned long long>(units_.size()), static_cast<unsigned long long>(bytes_),
                dir_.c_str());
    }
    // The cursor moves past what is gone before the files go.
    write_cursor();
    for (const uint64_t segment : taken) {
        gps_remove_file(segment_path(segment));
    }
    while (bytes_ > max_bytes_ && !units_.empty()) {
        drop_front(true);
    }
    publish();
    return true;
}

// Sorts the folder's entries: the cursor, the segments, and the rest, which is left in place,
// logged once and counted.
void gps_spool::take_foreign(const std::vector<gps_dir_entry> &entries, std::vector<uint64_t> *segments,
                             gps_entry_kind *cursor_kind)
{
    uint64_t foreign = 0;
    std::string first;
    for (const gps_dir_entry &e : entries) {
        uint64_t segment = 0;
        if (e.name == CURSOR_NAME) {
            *cursor_kind = e.kind;
            if (e.kind != gps_entry_kind::regular) {
                gps_stat_add(gps_stat::spool_foreign_entries);
                GPS_LOG(LOG_LEVEL_FAILURE,
                        "%s: cursor of %s is not a regular file, left in place and ignored: every batch is kept",
                        counters_.name, dir_.c_str());
            }
            continue;
        }
        if (segment_of(e.name, &segment)) {
            // Whatever holds a segment's name, the run's own segments come after it.
            foreign_max_ = std::max(foreign_max_, segment);
            if (e.kind == gps_entry_kind::regular) {
                segments->push_back(segment);
                continue;
            }
        }
        if (foreign++ == 0) {
            first = e.name;
        }
    }
    if (foreign > 0) {
        gps_stat_add(gps_stat::spool_foreign_entries, foreign);
        GPS_LOG(LOG_LEVEL_FAILURE,
                "%s: %llu entries of %s are not the spool's files, left in place (%s%s)", counters_.name,
                static_cast<unsigned long long>(foreign), dir_.c_str(), first.c_str(),
                foreign > 1 ? ", ..." : "");
    }
}

// Opens the cursor (also when it is missing: it is created) and reads it. false when it names
// nothing usable; a cursor that cannot be written is not kept open.
bool gps_spool::read_cursor(uint64_t *segment, uint64_t *offset)
{
    const gps_file::result r = cursor_.open(cursor_path(), gps_file::mode::read_write);
    if (r != gps_file::result::ok) {
        if (r == gps_file::result::not_regular) {
            gps_stat_add(gps_stat::spool_foreign_entries);
        }
        GPS_LOG(LOG_LEVEL_FAILURE, "%s: cursor of %s cannot be opened, ignored: every batch is kept", counters_.name,
                dir_.c_str());
        return false;
    }
    uint64_t size = 0;
    if (!cursor_.size(&size) || size == 0) {
        return false; // a spool made now
    }
    unsigned char c[CURSOR_LEN];
    if (size != CURSOR_LEN || !cursor_.read_at(0, c, sizeof c) || get32(c) != CURSOR_MAGIC ||
        get32(c + 20) != crc_of(c, 20)) {
        GPS_LOG(LOG_LEVEL_FAILURE, "%s: cursor of %s is damaged, ignored: every batch is kept", counters_.name,
                dir_.c_str());
        return false;
    }
    *segment = get64(c + 4);
    *offset = get64(c + 12);
    return true;
}

// Reads one segment's records into its units. A record that is damaged costs itself alone when a
// sound record follows it, else the rest of the segment (which is cut there); the unit it was in
// ends where it begins. Records after the last end of a unit form a unit that the segment's end
// ends: the run that wrote them was stopped or killed before their unit was complete.
gps_spool::loaded gps_spool::load_segment(uint64_t segment)
{
    loaded out;
    const std::string path = segment_path(segment);
    gps_file file;
    const gps_file::result r = file.open(path, gps_file::mode::read);
    uint64_t size = 0;
    if (r == gps_file::result::not_regular) {
        gps_stat_add(gps_stat::spool_foreign_entries);
        GPS_LOG(LOG_LEVEL_FAILURE, "%s: %s is not a regular file, left in place", counters_.name, path.c_str());
        out.foreign = true;
        return out;
    }
    if (r != gps_file::result::ok || !file.size(&size)) {
        GPS_LOG(LOG_LEVEL_FAILURE, "%s: segment %s cannot be read now, kept and tried again", counters_.name,
                path.c_str());
        return out;
    }
    if (size >> 32 != 0) {
        // Not the spool's: it writes segments of a few MiB, and a unit's id holds its offset in 32 bits.
        gps_stat_add(gps_stat::spool_foreign_entries);
        GPS_LOG(LOG_LEVEL_FAILURE, "%s: %s holds 4 GiB or more, not a segment of the spool: left in place",
                counters_.name, path.c_str());
        out.foreign = true;
        return out;
    }
    file_window w(file, size);
    uint64_t off = 0;
    bool in_unit = false;
    unit_ref unit{};
    auto end_unit_at = [&](uint64_t end) {
        if (in_unit && end > unit.offset) {
            unit.len = end - unit.offset;
            out.units.push_back(unit);
        }
        in_unit = false;
    };
    while (off < size) {
        found_record rec{};
        if (record_at(w, off, &rec)) {
            const bool first_format = rec.magic == FIRST_RAW_MAGIC || rec.magic == FIRST_DEFLATED_MAGIC;
            if (first_format) {
                end_unit_at(off);
            }
            if (!in_unit) {
                in_unit = true;
                unit = unit_ref{segment, off, 0, rec.made};
            }
            off += rec.size();
            if (rec.ends_unit()) {
                end_unit_at(off);
            }
            continue;
        }
        if (w.failed()) {
            GPS_LOG(LOG_LEVEL_FAILURE, "%s: segment %s cannot be read now, kept and tried again", counters_.name,
                    path.c_str());
            return loaded{};
        }
        counters_.count(gps_spool_loss::damaged);
        if (const uint64_t n = damaged_log_.count(); n > 0) {
            GPS_LOG(LOG_LEVEL_FAILURE, "%s: half-written batch dropped, %s at %llu", counters_.name, path.c_str(),
                    static_cast<unsigned long long>(off));
        }
        end_unit_at(off);
        const uint64_t next = next_record(w, off + 1);
        if (w.failed()) {
            GPS_LOG(LOG_LEVEL_FAILURE, "%s: segment %s cannot be read now, kept and tried again", counters_.name,
                    path.c_str());
            return loaded{};
        }
        if (next == UINT64_MAX) {
            // Nothing sound follows: the rest goes, and the next start does not meet it again.
            file.close();
            gps_file cut;
            if (cut.open(path, gps_file::mode::read_write) == gps_file::result::ok) {
                cut.truncate(off);
            }
            size = off;
            break;
        }
        off = next;
    }
    end_unit_at(off);
    out.end = off;
    out.read = true;
    return out;
}

// Segments that could not be read at the start are read again now and then; what they hold is
// older than the rest and goes first.
void gps_spool::retry_unread()
{
    for (auto it = unread_.begin(); it != unread_.end();) {
        const std::string path = segment_path(it->segment);
        if (gps_entry_kind_of(path) == gps_entry_kind::missing) {
            GPS_LOG(LOG_LEVEL_FAILURE, "%s: segment %s is gone", counters_.name, path.c_str());
            it = unread_.erase(it);
            continue;
        }
        loaded what = load_segment(it->segment);
        if (what.foreign) {
            it = unread_.erase(it);
            continue;
        }
        if (!what.read) {
            ++it;
            continue;
        }
        uint64_t kept = 0;
        for (const unit_ref &u : what.units) {
            if (u.offset < it->from) {
                continue;
            }
            const auto at =
                std::upper_bound(units_.begin(), units_.end(), u, [](const unit_ref &a, const unit_ref &b) {
                    return a.segment != b.segment ? a.segment < b.segment : a.offset < b.offset;
                });
            units_.insert(at, u);
            bytes_ += u.len;
            ++kept;
        }
        segments_.insert(std::upper_bound(segments_.begin(), segments_.end(), it->segment), it->segment);
        GPS_LOG(LOG_LEVEL_PROGRESS, "%s: segment %s read now, %llu batches waiting", counters_.name, path.c_str(),
                static_cast<unsigned long long>(kept));
        it = unread_.erase(it);
    }
    while (bytes_ > max_bytes_ && !units_.empty()) {
        drop_front(true);
    }
    write_cursor();
    remove_taken_segments();
    publish();
}

void gps_spool::close()
{
    if (!dir_.empty()) {
        flush();
        if (cursor_behind_) {
            write_cursor();
        }
    }
    tail_.close();
    reader_.close();
    cursor_.close();
    units_.clear();
    segments_.clear();
    unread_.clear();
    pending_.clear();
    bytes_ = 0;
    written_ = 0;
    open_ = false;
    usable_ = false;
    dir_.clear();
}

void gps_spool::add(uint8_t kind, std::string_view data, int64_t made, bool ends_unit)
{
    if (drain_) {
        return;
    }
    if (data.size() >= GPS_SPOOL_RECORD_MAX) {
        GPS_LOG(LOG_LEVEL_FAILURE, "data.size() >= GPS_SPOOL_RECORD_MAX");
        counters_.count(gps_spool_loss::write_failed);
        if (ends_unit) {
            end_unit(made);
        }
        return;
    }
    // A new segment only between units, so a unit is always in one segment.
    if (!open_ && tail_bytes() >= GPS_SPOOL_SEGMENT_BYTES && flush()) {
        tail_.close();
        ++tail_segment_;
        written_ = 0;
    }
    if (!open_) {
        open_ = true;
        open_offset_ = tail_bytes();
        open_made_ = made;
    }
    const uint32_t len = static_cast<uint32_t>(1 + data.size());
    unsigned char head[HEAD_LEN + 1];
    put32(head, ends_unit ? RECORD_END_MAGIC : RECORD_MAGIC);
    put32(head + 4, len);
    put64(head + 8, static_cast<uint64_t>(made));
    head[HEAD_LEN] = kind;
    uint32_t crc = static_cast<uint32_t>(crc32(0L, head + HEAD_LEN, 1));
    if (!data.empty()) { // zlib's crc32 of a null buffer is its initial value, not the CRC so far
        crc = static_cast<uint32_t>(
            crc32(crc, reinterpret_cast<const Bytef *>(data.data()), static_cast<uInt>(data.size())));
    }
    put32(head + 16, crc);
    pending_.append(reinterpret_cast<const char *>(head), sizeof head);
    pending_.append(data);
    bytes_ += HEAD_LEN + len;
    if (ends_unit) {
        units_.push_back(unit_ref{tail_segment_, open_offset_, tail_bytes() - open_offset_, open_made_});
        open_ = false;
    }
    while (bytes_ > max_bytes_ && !units_.empty()) {
        drop_front(true);
    }
    while (pending_.size() > GPS_SPOOL_MEMORY_BYTES && drop_one_pending()) {
    }
    if (ends_unit) {
        publish();
    }
}

void gps_spool::end_unit(int64_t made)
{
    if (open_) {
        add(0, std::string_view(), made, true);
    }
}

bool gps_spool::flush()
{
    if (drain_ || pending_.empty()) {
        return true;
    }
    if (tail_failed_ && !retry_gate_.pass()) {
        return false;
    }
    if ((tail_.is_open() || open_tail()) && write_pending()) {
        tail_failed_ = false;
        return true;
    }
    tail_failed_ = true;
    counters_.count(gps_spool_loss::write_failed);
    if (const uint64_t failed = write_failed_log_.count()) {
        GPS_LOG(LOG_LEVEL_FAILURE, "%s: %llu writes to %s failed, the records are kept in memory", counters_.name,
                static_cast<unsigned long long>(failed), segment_path(tail_segment_).c_str());
    }
    return false;
}

// Opens the segment written now; its file is made with the first records that go to it.
bool gps_spool::open_tail()
{
    if (!usable_) {
        // The folder was missing or not a folder: it may be there now.
        if (gps_entry_kind_of(dir_) == gps_entry_kind::missing) {
            gps_make_dirs(dir_);
        }
        if (gps_entry_kind_of(dir_) != gps_entry_kind::directory) {
            return false;
        }
        usable_ = true;
        uint64_t segment = 0;
        uint64_t offset = 0;
        read_cursor(&segment, &offset);
    }
    const std::string path = segment_path(tail_segment_);
    const gps_file::result r = tail_.open(path, gps_file::mode::read_write);
    uint64_t size = 0;
    if (r == gps_file::result::ok && tail_.size(&size) && size == written_) {
        if (segments_.empty() || segments_.back() != tail_segment_) {
            segments_.push_back(tail_segment_);
        }
        return true;
    }
    tail_.close();
    if (r == gps_file::result::ok || r == gps_file::result::not_regular) {
        // Something else holds the name now: the records go to the next one.
        gps_stat_add(gps_stat::spool_foreign_entries);
        GPS_LOG(LOG_LEVEL_FAILURE, "%s: %s is not the spool's segment, left in place", counters_.name, path.c_str());
        move_pending(tail_segment_ + 1);
    }
    return false;
}

// Writes the records in memory after those on disk. A write that fails is undone, so the
// segment's end stays known and the same segment is tried again; only when it cannot be undone
// do the records go to a new segment.
bool gps_spool::write_pending()
{
    if (tail_.write_at(written_, pending_.data(), pending_.size())) {
        written_ += pending_.size();
        pending_.clear();
        return true;
    }
    if (!tail_.truncate(written_)) {
        tail_.close();
        move_pending(tail_segment_ + 1);
    }
    return false;
}

// The records in memory become the start of another segment; a unit that began on disk ends
// where the disk's part ends.
void gps_spool::move_pending(uint64_t segment)
{
    std::deque<unit_ref> moved;
    for (auto it = units_.begin(); it != units_.end(); ++it) {
        if (it->segment != tail_segment_ || it->offset + it->len <= written_) {
            continue;
        }
        if (it->offset < written_) {
            const uint64_t on_disk = written_ - it->offset;
            unit_ref rest{segment, 0, it->len - on_disk, it->made};
            it->len = on_disk;
            it = units_.insert(it + 1, rest);
        } else {
            it->segment = segment;
            it->offset -= written_;
        }
    }
    if (open_) {
        if (open_offset_ < written_) {
            units_.push_back(unit_ref{tail_segment_, open_offset_, written_ - open_offset_, open_made_});
            open_offset_ = 0;
        } else {
            open_offset_ -= written_;
        }
    }
    // Keep the units in their order: a split's rest stays just behind its first part.
    tail_segment_ = segment;
    written_ = 0;
}

void gps_spool::drop_front(bool counted_as_full)
{
    const unit_ref r = units_.front();
    units_.pop_front();
    bytes_ -= r.len;
    if (counted_as_full) {
        counters_.count(gps_spool_loss::full);
        if (const uint64_t dropped = full_log_.count()) {
            GPS_LOG(LOG_LEVEL_FAILURE, "%s full, %llu oldest batches dropped", counters_.name,
                    static_cast<unsigned long long>(dropped));
        }
    }
    const uint64_t needed = first_needed_segment();
    cursor_moved(needed);
    remove_taken_segments(needed);
    publish();
}

// With the disk refusing and the memory bound reached, the oldest unit held only in memory goes.
bool gps_spool::drop_one_pending()
{
    const auto it = std::find_if(units_.begin(), units_.end(), [&](const unit_ref &u) {
        return u.segment == tail_segment_ && u.offset >= written_;
    });
    if (it == units_.end()) {
        return false;
    }
    const unit_ref r = *it;
    pending_.erase(static_cast<std::size_t>(r.offset - written_), static_cast<std::size_t>(r.len));
    for (auto later = units_.erase(it); later != units_.end(); ++later) {
        later->offset -= r.len;
    }
    if (open_) {
        open_offset_ -= r.len;
    }
    bytes_ -= r.len;
    counters_.count(gps_spool_loss::full);
    if (const uint64_t dropped = full_log_.count()) {
        GPS_LOG(LOG_LEVEL_FAILURE, "%s full, %llu oldest batches dropped", counters_.name,
                static_cast<unsigned long long>(dropped));
    }
    return true;
}

// The unit's bytes: from its segment file, and for the segment written now the part still in
// memory. false when the file cannot be read now.
bool gps_spool::read_unit(const unit_ref &r, std::string *bytes)
{
    bytes->resize(static_cast<std::size_t>(r.len));
    const bool tail = !drain_ && r.segment == tail_segment_;
    const uint64_t on_disk_end = tail ? std::min(r.offset + r.len, written_) : r.offset + r.len;
    if (r.offset < on_disk_end) {
        gps_file *file = &reader_;
        if (tail && tail_.is_open()) {
            file = &tail_;
        } else if (!reader_.is_open() || reader_segment_ != r.segment) {
            reader_.close();
            reader_segment_ = r.segment;
            if (reader_.open(segment_path(r.segment), gps_file::mode::read) != gps_file::result::ok) {
                return false;
            }
        }
        if (!file->read_at(r.offset, bytes->data(), static_cast<std::size_t>(on_disk_end - r.offset))) {
            reader_.close();
            return false;
        }
    }
    if (tail && r.offset + r.len > written_) {
        const uint64_t from = std::max(r.offset, written_);
        std::memcpy(bytes->data() + (from - r.offset), pending_.data() + (from - written_),
                    static_cast<std::size_t>(r.offset + r.len - from));
    }
    return true;
}

// A unit's records, read and checked again (the disk may have changed them since they were
// written or read at the start). unit: some record is sound; none: every one was damaged
// (counted and logged); later: the file cannot be read now.
gps_spool::take gps_spool::parse_unit(const unit_ref &r, gps_spool_unit *unit)
{
    std::string bytes;
    if (!read_unit(r, &bytes)) {
        if (read_later_log_.pass()) {
            GPS_LOG(LOG_LEVEL_FAILURE, "%s: batch cannot be read from %s now, kept and tried again", counters_.name,
                    segment_path(r.segment).c_str());
        }
        return take::later;
    }
    memory_window w(bytes);
    unit->records.clear();
    unit->storage.clear();
    unit->made = r.made;
    struct piece {
        uint8_t kind;
        int64_t made;
        std::size_t at;
        std::size_t len;
    };
    std::vector<piece> pieces;
    uint64_t off = 0;
    while (off < w.size()) {
        found_record rec{};
        if (!record_at(w, off, &rec)) {
            counters_.count(gps_spool_loss::damaged);
            if (damaged_log_.count() > 0) {
                GPS_LOG(LOG_LEVEL_FAILURE, "%s: damaged batch record dropped, %s at %llu", counters_.name,
                        segment_path(r.segment).c_str(), static_cast<unsigned long long>(r.offset + off));
            }
            off = next_record(w, off + 1);
            continue;
        }
        const auto *data = reinterpret_cast<const char *>(rec.payload);
        if (rec.magic == FIRST_RAW_MAGIC || rec.magic == FIRST_DEFLATED_MAGIC) {
            std::string body;
            if (rec.magic == FIRST_DEFLATED_MAGIC && !inflate_body(std::string_view(data, rec.len), &body)) {
                counters_.count(gps_spool_loss::damaged);
                GPS_LOG(LOG_LEVEL_FAILURE, "%s: batch cannot be inflated, dropped", counters_.name);
            } else {
                const std::string_view whole = rec.magic == FIRST_RAW_MAGIC ? std::string_view(data, rec.len) : body;
                pieces.push_back({GPS_SPOOL_KIND_FIRST_FORMAT, rec.made, unit->storage.size(), whole.size()});
                unit->storage.append(whole);
            }
        } else if (static_cast<uint8_t>(data[0]) == KIND_BODY_DEFLATED) {
            std::string body;
            if (!inflate_body(std::string_view(data + 1, rec.len - 1u), &body)) {
                counters_.count(gps_spool_loss::damaged);
                GPS_LOG(LOG_LEVEL_FAILURE, "%s: batch cannot be inflated, dropped", counters_.name);
            } else {
                pieces.push_back({GPS_SPOOL_KIND_BODY, rec.made, unit->storage.size(), body.size()});
                unit->storage.append(body);
            }
        } else if (data[0] != 0) {
            pieces.push_back({static_cast<uint8_t>(data[0]), rec.made, unit->storage.size(), rec.len - 1u});
            unit->storage.append(data + 1, rec.len - 1u);
        }
        off += rec.size();
    }
    for (const piece &p : pieces) {
        unit->records.push_back({p.kind, p.made, std::string_view(unit->storage).substr(p.at, p.len)});
    }
    return pieces.empty() ? take::none : take::unit;
}

gps_spool::take gps_spool::front(gps_spool_unit *unit)
{
    if (!unread_.empty() && unread_gate_.pass()) {
        retry_unread();
    }
    while (!units_.empty()) {
        const take t = parse_unit(units_.front(), unit);
        if (t != take::none) {
            return t;
        }
        drop_front(false);
    }
    return take::none;
}

bool gps_spool::append(std::string_view body, int64_t made)
{
    if (body.size() >= GPS_SPOOL_RECORD_MAX) {
        GPS_LOG(LOG_LEVEL_FAILURE, "body.size() >= GPS_SPOOL_RECORD_MAX");
        counters_.count(gps_spool_loss::write_failed);
        return false;
    }
    // A whole unit of text (the publisher's messages) deflates to a fraction of its size, so the
    // bound holds several times more of them.
    std::string stored;
    if (deflate_body(body, &stored)) {
        add(KIND_BODY_DEFLATED, stored, made, true);
    } else {
        add(GPS_SPOOL_KIND_BODY, body, made, true);
    }
    flush(); // a refusal is counted and logged; the unit waits in memory
    return true;
}

uint64_t gps_spool::next_id() const
{
    // A new segment begins with the next unit once the one written now is full.
    if (!open_ && tail_bytes() >= GPS_SPOOL_SEGMENT_BYTES) {
        return (tail_segment_ + 1) << 32;
    }
    return (tail_segment_ << 32) | (open_ ? open_offset_ : tail_bytes());
}

uint64_t gps_spool::front_id() const
{
    return units_.empty() ? next_id() : id_of(units_.front());
}

bool gps_spool::read_from(uint64_t id, uint64_t *got, std::string *body)
{
    if (!unread_.empty() && unread_gate_.pass()) {
        retry_unread();
    }
    auto it = std::lower_bound(units_.begin(), units_.end(), id,
                               [](const unit_ref &u, uint64_t want) { return id_of(u) < want; });
    gps_spool_unit unit;
    while (it != units_.end()) {
        const take t = parse_unit(*it, &unit);
        if (t == take::later) {
            return false;
        }
        if (t == take::unit) {
            body->clear();
            for (const gps_spool_record &rec : unit.records) {
                body->append(rec.data);
            }
            *got = id_of(*it);
            return true;
        }
        if (it == units_.begin()) {
            drop_front(false);
            it = units_.begin();
        } else {
            bytes_ -= it->len;
            it = units_.erase(it);
            publish();
        }
    }
    return false;
}

void gps_spool::publish() const
{
    if (counters_.set_gauges != nullptr) {
        counters_.set_gauges({units_.size(), bytes_, oldest_time()});
    }
}

void gps_spool::pop()
{
    if (!units_.empty()) {
        drop_front(false);
    }
}

bool gps_spool::remove_when_drained()
{
    if (!drain_ || !units_.empty() || !unread_.empty() || dir_.empty()) {
        return false;
    }
    reader_.close();
    const bool own_cursor = cursor_.is_open();
    cursor_.close();
    for (const uint64_t segment : segments_) {
        gps_remove_file(segment_path(segment));
    }
    segments_.clear();
    if (own_cursor) {
        gps_remove_file(cursor_path());
    }
    gps_remove_dir(dir_); // fails, and leaves the folder, while something not the spool's is in it
    dir_.clear();
    return true;
}

// The oldest segment still needed (the one written now always is): the segments before it hold
// nothing that is still to be taken.
uint64_t gps_spool::first_needed_segment() const
{
    uint64_t needed = drain_ ? UINT64_MAX : tail_segment_;
    if (!units_.empty()) {
        needed = std::min(needed, units_.front().segment);
    }
    for (const unread &u : unread_) {
        needed = std::min(needed, u.segment);
    }
    return needed;
}

// Segments before needed (first_needed_segment) go.
void gps_spool::remove_taken_segments(uint64_t needed)
{
    while (!segments_.empty() && segments_.front() < needed) {
        if (reader_.is_open() && reader_segment_ == segments_.front()) {
            reader_.close();
        }
        gps_remove_file(segment_path(segments_.front()));
        segments_.pop_front();
    }
}

// After a unit is taken. While units are taken one after another the cursor is written at most
// every CURSOR_WRITE_INTERVAL (a write a post was a tenth of an uploader's time): a kill then
// posts again what was taken in that time, never less. It is written at once when the spool
// runs empty, before a segment file goes (a cursor never names a removed segment), and at close.
void gps_spool::cursor_moved(uint64_t needed)
{
    const auto now = std::chrono::steady_clock::now();
    const bool segment_goes = !segments_.empty() && segments_.front() < needed;
    if (units_.empty() || segment_goes || now - cursor_written_at_ >= CURSOR_WRITE_INTERVAL) {
        write_cursor();
        return;
    }
    cursor_behind_ = true;
}

// The position of the oldest unit not yet taken, on disk: for the segment written now, never
// past what has been written, so the cursor never names bytes a kill could lose.
void gps_spool::write_cursor()
{
    if (!cursor_.is_open()) {
        return;
    }
    uint64_t segment = drain_ ? (segments_.empty() ? 0 : segments_.back() + 1) : tail_segment_;
    uint64_t offset = drain_ ? 0 : (open_ ? open_offset_ : tail_bytes());
    auto take_min = [&](uint64_t s, uint64_t o) {
        if (s < segment || (s == segment && o < offset)) {
            segment = s;
            offset = o;
        }
    };
    if (!units_.empty()) {
        take_min(units_.front().segment, units_.front().offset);
    }
    for (const unread &u : unread_) {
        take_min(u.segment, u.from);
    }
    // A cursor held back at what is written is written again once the rest is (at the latest
    // at close), so that a clean stop never posts a taken unit again.
    bool held_back = false;
    if (!drain_ && segment == tail_segment_ && offset > written_) {
        offset = written_;
        held_back = true;
    }
    unsigned char c[CURSOR_LEN];
    put32(c, CURSOR_MAGIC);
    put64(c + 4, segment);
    put64(c + 12, offset);
    put32(c + 20, crc_of(c, 20));
    cursor_behind_ = held_back;
    cursor_written_at_ = std::chrono::steady_clock::now();
    if (!cursor_.write_at(0, c, sizeof c)) {
        // A stale cursor only means that taken units are posted again after a restart.
        GPS_LOG(LOG_LEVEL_FAILURE, "!write(spool cursor)");
    }
}
