// Byte layout of a package, shared by the encoder (builders) and the decoder. The layout is
// documented for peers in docs/wire-format.md.
#pragma once

#include <cstdint>
#include <cstring>

#include "msg_service.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the wire encoding is little-endian, as is MpAttrHead");
static_assert(sizeof(MpAttrHead) == 4 && sizeof(MpAttrData) == 4, "attribute head is 4 bytes");

namespace mp_layout {
constexpr uint8_t MAGIC0 = 'M';
constexpr uint8_t MAGIC1 = 'P';
constexpr uint8_t VERSION = 1;

constexpr int HEAD_MAGIC0 = 0;
constexpr int HEAD_MAGIC1 = 1;
constexpr int HEAD_VERSION = 2;
constexpr int HEAD_FLAGS = 3;
constexpr int HEAD_LENGTH = 12; // u32: total bytes of the package, head included

constexpr uint32_t ATTR_HEAD_LEN = 4;
constexpr uint32_t ALIGN = 4; // every attribute starts at a multiple of 4 from the package start
// Largest package the encoder produces (the largest multiple of ALIGN not above 65535).
constexpr uint32_t MAX_ENCODED = 65532;

constexpr uint32_t padded(uint32_t n)
{
    return (n + ALIGN - 1) / ALIGN * ALIGN;
}

inline void put_u16(uint8_t *p, uint16_t v)
{
    std::memcpy(p, &v, 2);
}
inline void put_u32(uint8_t *p, uint32_t v)
{
    std::memcpy(p, &v, 4);
}
inline uint16_t get_u16(const uint8_t *p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline uint32_t get_u32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
} // namespace mp_layout
