/*
 * The package wire encoding: decoding a package's bytes into a package record, and framing a
 * byte stream into packages. See docs/wire-format.md for the layout.
 *
 * The decoder trusts no length it reads: any byte string gives a package or a refusal.
 */
#ifndef PLATFORM_MP_WIRE_H
#define PLATFORM_MP_WIRE_H

#include <stddef.h>
#include <stdint.h>

#include "msg_service.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MP_MAX_PACKAGE_LEN 65535 /* the largest encoded package (a multiple of 4: 65532) */

/* Attribute of a broadcast package (code MP_CODE_BROADCAST): 32-bit kind, 8-bit flag, 3 zero
 * bytes. The broadcast's text is its MP_ATTR_DATA attribute. */
#define MP_ATTR_BROADCAST_INFO 12

typedef enum mp_decode_result {
    MP_DECODE_OK = 0,
    MP_DECODE_SHORT,      /* fewer bytes than the head, or than the length the head gives */
    MP_DECODE_BAD_MAGIC,  /* the head does not start with the magic bytes */
    MP_DECODE_BAD_LENGTH, /* the head's length is below the head or above the maximum */
    MP_DECODE_BAD_ATTR,   /* an attribute's length runs past the package or is below 4 */
    MP_DECODE_TOO_MANY,   /* more attributes than a record can index */
    MP_DECODE_TRAILING    /* bytes left over after the package's length */
} mp_decode_result;

/* Decodes exactly len bytes as one package. Attributes start at multiples of 4 from the
 * package's start: the record's attribute pointers may be read in place as MpAttrData when
 * bytes is 4-byte aligned (ms_link_deliver_read copies bytes that are not). On MP_DECODE_OK, out's head, size
 * and attributes describe the package and point into bytes, which must outlive the record. */
mp_decode_result mp_decode(const uint8_t *bytes, size_t len, package *out);
const char *mp_decode_result_text(mp_decode_result r);

/* Framing: given the first avail bytes of a stream, the total length of the package that starts
 * there, 0 when more bytes are needed to tell, or -1 when the head is invalid (bad magic or a
 * length out of range): the stream cannot be resynchronised. */
long mp_frame_length(const uint8_t *bytes, size_t avail);

/* The encoded bytes of a built (committed) package. */
const uint8_t *mp_package_bytes(const package *pkg);

/* Request builders, for peers of the module (clients, tests). Same conventions as the answer
 * builders of msg_service.h. */
int mp_build_package_login_req(uint8_t *buf, uint32_t size, uint8_t seq_hi, uint8_t seq_lo,
                               const char *dev_id, uint16_t login_kind, package *pkg);
int mp_build_package_send_req(uint8_t *buf, uint32_t size, uint8_t seq_hi, uint8_t seq_lo, package *pkg);
/* A command request: routing attributes 1 to 4 (texts; null leaves one out), the serial of
 * attribute 7, and the JSON text as attribute 8. */
int mp_build_package_cmd_req(uint8_t *buf, uint32_t size, uint8_t seq_hi, uint8_t seq_lo, const char *route1,
                             const char *route2, const char *route3, const char *route4, uint32_t serial,
                             const char *json, package *pkg);

#ifdef __cplusplus
}
#endif

#endif
