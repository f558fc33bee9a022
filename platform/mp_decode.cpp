// The decoder and the stream framing. Every length read from the bytes is checked against the
// bytes actually given before it is used.
#include <cstring>

#include "mp_encode.h"
#include "mp_layout.h"
#include "mp_wire.h"

using namespace mp_layout;

namespace {
// Compares only as many bytes as have arrived, up to three, so a stream that starts wrongly is
// refused at its first byte while a right beginning passes.
bool magic_ok(const uint8_t *bytes, size_t avail)
{
    const uint8_t magic[3] = {MAGIC0, MAGIC1, VERSION};
    size_t n = avail < 3 ? avail : 3;
    return std::memcmp(bytes, magic, n) == 0;
}

// The total counts the head, and as packages are padded to ALIGN, a total that is not a multiple
// of it cannot be one.
bool length_ok(uint32_t total)
{
    return total >= MP_HEAD_LEN && total <= MP_MAX_PACKAGE_LEN && total % ALIGN == 0;
}
} // namespace

extern "C" {

// Takes the bytes of exactly one package. With a non-null out, any failure leaves an empty package
// there. The result points into the given bytes and copies only the head, so the bytes must
// outlive it.
mp_decode_result mp_decode(const uint8_t *bytes, size_t len, package *out)
{
    if (out == nullptr) {
        return MP_DECODE_SHORT;
    }
    *out = package{};
    if (bytes == nullptr || len < MP_HEAD_LEN) {
        return MP_DECODE_SHORT;
    }
    if (!magic_ok(bytes, len)) {
        return MP_DECODE_BAD_MAGIC;
    }
    uint32_t total = get_u32(bytes + HEAD_LENGTH);
    if (!length_ok(total)) {
        return MP_DECODE_BAD_LENGTH;
    }
    if (len < total) {
        return MP_DECODE_SHORT;
    }
    if (len > total) {
        return MP_DECODE_TRAILING;
    }
    package pkg{};
    uint32_t off = MP_HEAD_LEN;
    while (off < total) {
        uint32_t left = total - off;
        if (left < ATTR_HEAD_LEN) {
            return MP_DECODE_BAD_ATTR;
        }
        uint32_t attr_len = get_u16(bytes + off + 2);
        // An attribute's length includes its own head, so a smaller one is malformed, and a length
        // of 0 would keep the loop at the same place for ever. The padding must fit as well, since
        // the next attribute starts after it.
        if (attr_len < ATTR_HEAD_LEN || padded(attr_len) > left) {
            return MP_DECODE_BAD_ATTR;
        }
        // Tested before the store because attrs has a fixed size; a package with exactly
        // MP_MAX_ATTRS attributes still decodes.
        if (pkg.attr_count >= MP_MAX_ATTRS) {
            return MP_DECODE_TOO_MANY;
        }
        // The record points into the caller's bytes; MpAttrData needs 2-byte alignment to be read
        // in place, which ms_link_deliver_read provides.
        pkg.attrs[pkg.attr_count++] = reinterpret_cast<MpAttrData *>(const_cast<uint8_t *>(bytes + off));
        off += padded(attr_len);
    }
    std::memcpy(pkg.head, bytes, MP_HEAD_LEN);
    pkg.size = total;
    pkg.buf = const_cast<uint8_t *>(bytes); // read-only: buf_size == size leaves no room to add
    pkg.buf_size = total;
    pkg.committed = mp_encode::STATE_COMMITTED;
    *out = pkg;
    return MP_DECODE_OK;
}

const char *mp_decode_result_text(mp_decode_result r)
{
    switch (r) {
    case MP_DECODE_OK:
        return "ok";
    case MP_DECODE_SHORT:
        return "fewer bytes than the package needs";
    case MP_DECODE_BAD_MAGIC:
        return "not a package head (bad magic)";
    case MP_DECODE_BAD_LENGTH:
        return "package length out of range";
    case MP_DECODE_BAD_ATTR:
        return "attribute length out of range";
    case MP_DECODE_TOO_MANY:
        return "too many attributes";
    case MP_DECODE_TRAILING:
        return "bytes after the package";
    }
    // Reached by a value outside the enumerators, which a cast can produce.
    return "unknown";
}

// Tells a stream reader where the first package ends: 0 asks for more bytes, -1 means that no
// package starts here, and a positive value is the full length. That length may exceed avail, so
// the reader must gather the rest before calling mp_decode.
long mp_frame_length(const uint8_t *bytes, size_t avail)
{
    if (bytes == nullptr || avail == 0) {
        return 0;
    }
    if (!magic_ok(bytes, avail)) {
        return -1;
    }
    if (avail < MP_HEAD_LEN) {
        return 0;
    }
    uint32_t total = get_u32(bytes + HEAD_LENGTH);
    return length_ok(total) ? static_cast<long>(total) : -1;
}

} // extern "C"
