/*
 * Packs fixes into bytes and back. encode_fix() writes eight numbers per fix, seven of them
 * zigzagged differences from the previous fix, and decode_chunk() adds them up again from a
 * default StoredFix. Both must keep the same field order, or stored chunks become unreadable.
 */
#include "history_codec.h"

namespace gps_map {

namespace {

// Differences in unsigned arithmetic (wrapping, never undefined), then zigzag: small of either
// sign stays small.
uint64_t zigzag_delta(int64_t now, int64_t before)
{
    uint64_t d = static_cast<uint64_t>(now) - static_cast<uint64_t>(before);
    // A change of -3 becomes 5 and +3 becomes 6, so either fits in one byte.
    return (d << 1) ^ (static_cast<int64_t>(d) < 0 ? ~uint64_t{0} : 0);
}

int64_t undo_delta(uint64_t z, int64_t before)
{
    uint64_t d = (z >> 1) ^ (0 - (z & 1));
    return static_cast<int64_t>(static_cast<uint64_t>(before) + d);
}

void put(std::string *out, uint64_t v)
{
    // Seven bits per byte, lowest first, with the top bit meaning more follow: 300 becomes AC 02.
    while (v >= 0x80) {
        out->push_back(static_cast<char>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out->push_back(static_cast<char>(v));
}

bool get(const uint8_t *&p, const uint8_t *end, uint64_t *v)
{
    uint64_t r = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (p == end) {
            return false;
        }
        uint8_t b = *p++;
        r |= static_cast<uint64_t>(b & 0x7F) << shift;
        if ((b & 0x80) == 0) {
            *v = r;
            return true;
        }
    }
    return false; // more than ten bytes
}

} // namespace

void encode_fix(std::string *chunk, const StoredFix &prev, const StoredFix &f)
{
    put(chunk, zigzag_delta(f.rx_ms, prev.rx_ms));
    put(chunk, zigzag_delta(f.fix_time_s, prev.fix_time_s));
    put(chunk, zigzag_delta(f.event_time, prev.event_time));
    put(chunk, zigzag_delta(f.lat_e6, prev.lat_e6));
    put(chunk, zigzag_delta(f.lon_e6, prev.lon_e6));
    put(chunk, zigzag_delta(f.speed_e6, prev.speed_e6));
    put(chunk, zigzag_delta(f.course_e6, prev.course_e6));
    // Status is stored whole, not as a difference, with the flag in the lowest bit: status 3 with
    // a fix time gives 6, then 13. A 32-bit status leaves ample room for the shift.
    put(chunk, (zigzag_delta(f.status, 0) << 1) | (f.has_fix_time ? 1 : 0));
}

bool decode_chunk(const uint8_t *data, size_t len, size_t n, std::vector<StoredFix> *out)
{
    const uint8_t *p = data, *end = data + len;
    const size_t start = out->size();
    // Room is made up front; each failure cuts the vector back to start, keeping the caller's
    // earlier fixes.
    out->resize(start + n);
    StoredFix prev;
    for (size_t i = 0; i < n; ++i) {
        uint64_t v[8];
        for (uint64_t &x : v) {
            if (!get(p, end, &x)) {
                out->resize(start);
                return false;
            }
        }
        StoredFix &f = (*out)[start + i];
        f.rx_ms = undo_delta(v[0], prev.rx_ms);
        f.fix_time_s = undo_delta(v[1], prev.fix_time_s);
        f.event_time = undo_delta(v[2], prev.event_time);
        f.lat_e6 = undo_delta(v[3], prev.lat_e6);
        f.lon_e6 = undo_delta(v[4], prev.lon_e6);
        f.speed_e6 = undo_delta(v[5], prev.speed_e6);
        f.course_e6 = undo_delta(v[6], prev.course_e6);
        f.has_fix_time = (v[7] & 1) != 0;
        f.status = static_cast<int32_t>(undo_delta(v[7] >> 1, 0));
        prev = f;
    }
    // Leftover bytes mean that n doesn't match the data, so the whole chunk is refused.
    if (p != end) {
        out->resize(start);
        return false;
    }
    return true;
}

} // namespace gps_map
