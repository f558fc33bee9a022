// libFuzzer target: any byte string into the framing and the decoder. An accepted package must
// lie within the bytes, and copying its attributes into a new package through mp_add_attr must
// give back the same bytes after the head.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mp_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    long frame = mp_frame_length(data, size);
    if (frame < -1 || frame > MP_MAX_PACKAGE_LEN) {
        std::abort();
    }
    package p{};
    if (mp_decode(data, size, &p) != MP_DECODE_OK) {
        return 0;
    }
    if (frame != static_cast<long>(size) || p.size != size || p.attr_count > MP_MAX_ATTRS) {
        std::abort();
    }
    // Rebuild: an empty send request head, then every attribute copied with mp_add_attr.
    std::vector<uint8_t> buf(MP_MAX_PACKAGE_LEN);
    package q{};
    if (!mp_build_package_send_req(buf.data(), static_cast<uint32_t>(buf.size()), 0, 0, &q)) {
        std::abort();
    }
    for (uint32_t i = 0; i < p.attr_count; ++i) {
        const MpAttrData *src = p.attrs[i];
        if (reinterpret_cast<const uint8_t *>(src) + src->head.len > data + size) {
            std::abort();
        }
        MpAttrData *dst = mp_add_attr(&q);
        if (dst == nullptr) {
            std::abort();
        }
        std::memcpy(dst, src, src->head.len);
    }
    if (!mp_commit_package(&q) || q.size != p.size ||
        std::memcmp(buf.data() + MP_HEAD_LEN, data + MP_HEAD_LEN, size - MP_HEAD_LEN) != 0) {
        // Padding bytes and byte 1 of each attribute may differ from the input's (the encoder writes
        // zeros there); compare the attributes' types, lengths and data.
        package r{};
        if (q.size != p.size || mp_decode(buf.data(), q.size, &r) != MP_DECODE_OK ||
            r.attr_count != p.attr_count) {
            std::abort();
        }
        // Byte 1 of an attribute is written as 0 and ignored on reading, so it is not compared.
        for (uint32_t i = 0; i < p.attr_count; ++i) {
            if (r.attrs[i]->head.type != p.attrs[i]->head.type ||
                r.attrs[i]->head.len != p.attrs[i]->head.len ||
                std::memcmp(mp_attr_data(r.attrs[i]), mp_attr_data(p.attrs[i]),
                            mp_attr_data_len(p.attrs[i])) != 0) {
                std::abort();
            }
        }
    }
    return 0;
}
