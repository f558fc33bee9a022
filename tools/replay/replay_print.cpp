/*
 * Turns the bytes of one package into a printable line. Decoding comes first, and a refusal ends
 * the work there; otherwise the code byte in the head picks the wording, and the attribute helpers
 * pull text or a number out of the package. A missing attribute reads as empty text or zero, so a
 * sparse package still gets its line.
 */
#include "replay_print.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "mp_wire.h"

namespace {
std::string attr_text(const package &p, uint8_t type)
{
    MpAttrData *a = mp_get_attr(&p, type);
    if (a == nullptr) {
        return "";
    }
    const char *data = reinterpret_cast<const char *>(mp_attr_data(a));
    // The text ends at the first NUL or at the attribute's length, whichever comes first, so an
    // unterminated attribute is not read past its end.
    return std::string(data, strnlen(data, mp_attr_data_len(a)));
}

uint32_t attr_u32(const package &p, uint8_t type)
{
    MpAttrData *a = mp_get_attr(&p, type);
    uint32_t v = 0;
    // Fewer than four bytes count as 0; the copy needs no alignment and keeps the host's byte
    // order.
    if (a != nullptr && mp_attr_data_len(a) >= 4) {
        std::memcpy(&v, mp_attr_data(a), 4);
    }
    return v;
}

std::string printf_string(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string printf_string(const char *format, ...)
{
    // Output beyond 511 characters is cut. Data text does not pass through here, so it keeps its
    // full length.
    char buf[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}
} // namespace

std::string describe_package(const uint8_t *bytes, size_t len)
{
    package p{};
    mp_decode_result r = mp_decode(bytes, len, &p);
    if (r != MP_DECODE_OK) {
        return std::string("[not a package: ") + mp_decode_result_text(r) + "]";
    }
    uint8_t code = p.head[MP_HEAD_CODE], hi = p.head[MP_HEAD_SEQ_HI], lo = p.head[MP_HEAD_SEQ_LO];
    switch (code) {
    case MP_CODE_LOGIN_ACCEPT:
        return printf_string("[login accepted, seq %02x %02x]", hi, lo);
    case MP_CODE_LOGIN_REJECT:
        return printf_string("[login rejected, code 0x%x, server %s]", attr_u32(p, MP_ATTR_REJECT),
                             attr_text(p, MP_ATTR_DEVID).c_str());
    case MP_CODE_SEND_RES:
        if (hi == 130) {
            return attr_text(p, MP_ATTR_DATA);
        }
        return printf_string("[send response, seq %02x %02x]", hi, lo);
    case MP_CODE_CMD_RET:
        return "[command answer] " + attr_text(p, MP_ATTR_DATA);
    case MP_CODE_BROADCAST:
        return attr_text(p, MP_ATTR_DATA);
    default:
        return printf_string("[package code %u, %u bytes]", code, p.size);
    }
}
