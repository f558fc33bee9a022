/*
 * Message-service library: links, packages and events, as a client module sees them.
 *
 * Conventions
 *  - Results are nonzero on success and 0 on failure.
 *  - mslink_t is opaque and owned by the message service. A module may keep a link's address
 *    while the link is open; a send on a link that has closed fails harmlessly.
 *  - A package record either describes a package that was read (the service owns its bytes
 *    for the duration of the event) or one being built in a caller's work buffer: the builders
 *    write the encoded bytes into that buffer and the record points into it. The record holds
 *    no allocation of its own, so a zeroed record needs no cleanup.
 *  - The byte layout of a package on the wire is described in docs/wire-format.md.
 *
 * This header is plain C and is compiled as C by a test to keep it so.
 */
#ifndef CONTRACTS_MSG_SERVICE_H
#define CONTRACTS_MSG_SERVICE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- module identifiers and events ------------------------------------------------------ */

#define MODULE_GPS 2

#define MS_CLIENT_EV_NONE 0
#define MS_CLIENT_EV_READ 1  /* arg: the package that was read */
#define MS_CLIENT_EV_CLOSE 2 /* arg: not used */
#define MS_CLIENT_EV_PUSH 3  /* arg: a NUL-terminated JSON command text; mslink not used */

typedef struct mslink mslink_t;

typedef void (*ms_client_event_handler)(mslink_t *mslink, int ev, void *arg);

/* Binds handler to the module id; a null handler unbinds. */
int ms_bind_client_event(uint8_t module, ms_client_event_handler handler);

int mslink_set_udata(mslink_t *mslink, void *udata);
void *mslink_get_udata(mslink_t *mslink);

#define MS_DEVID_LEN 60
/* Writes the local device id, NUL-terminated, into a buffer of MS_DEVID_LEN bytes. */
int ms_get_local_devid(char *out);

/* ---- packages --------------------------------------------------------------------------- */

#define MP_MAX_DATA_LEN 64512 /* 0xFC00: the most data one package carries */
#define MP_HEAD_LEN 16        /* bytes of the package head */
#define MP_MAX_ATTRS 32       /* attributes a package record can index */

/* Head byte positions. */
#define MP_HEAD_CODE 5 /* package code */
#define MP_HEAD_SEQ_LO 8
#define MP_HEAD_SEQ_HI 9 /* bytes 9 and 8 are echoed, in this order, by an answer */

/* Package codes. */
#define MP_CODE_LOGIN_REQ 9
#define MP_CODE_LOGIN_ACCEPT 10
#define MP_CODE_LOGIN_REJECT 11
#define MP_CODE_SEND_REQ 12
#define MP_CODE_SEND_RES 13
#define MP_CODE_CMD_REQ 15
#define MP_CODE_CMD_RET 16
#define MP_CODE_BROADCAST 17

/* Attribute types. */
#define MP_ATTR_DEVID 1      /* NUL-terminated device id text */
#define MP_ATTR_ROUTE2 2     /* routing data of a command, echoed by its answer */
#define MP_ATTR_ROUTE3 3
#define MP_ATTR_ROUTE4 4
#define MP_ATTR_LOGIN_DATA 5 /* login data of an accept response */
#define MP_ATTR_LOGIN_KIND 6 /* starts with the 16-bit login kind */
#define MP_ATTR_CMD_SERIAL 7 /* starts with the 32-bit command serial */
#define MP_ATTR_DATA 8       /* the data: a NUL-terminated text */
#define MP_ATTR_RES_DATA 9   /* data block of a send response */
#define MP_ATTR_REJECT 10    /* 32-bit reject code of a reject response */
#define MP_ATTR_RET_INFO 11  /* the four numbers of a ret-cmd answer */

/* One attribute: a 4-byte head, then len - 4 bytes of data. */
typedef struct MpAttrHead {
    uint8_t type;
    uint8_t zero; /* always 0 */
    uint16_t len; /* bytes of the attribute, these 4 head bytes included */
} MpAttrHead;

typedef struct MpAttrData {
    MpAttrHead head;
    /* followed by head.len - sizeof(MpAttrData) bytes of data */
} MpAttrData;

/* The attribute's data bytes. */
static inline uint8_t *mp_attr_data(MpAttrData *attr) { return (uint8_t *)(attr + 1); }
static inline size_t mp_attr_data_len(const MpAttrData *attr)
{
    return attr->head.len >= sizeof(MpAttrData) ? (size_t)attr->head.len - sizeof(MpAttrData) : 0;
}

typedef struct package {
    uint8_t head[MP_HEAD_LEN]; /* head[MP_HEAD_CODE] is the code */
    uint32_t size;             /* encoded bytes of the whole package, head included */
    uint32_t attr_count;
    MpAttrData *attrs[MP_MAX_ATTRS]; /* in wire order; point into the package's bytes */
    /* builder state: the caller's work buffer */
    uint8_t *buf;
    uint32_t buf_size;
    int committed;
} package;

/* First attribute of the given type, or null. */
MpAttrData *mp_get_attr(const package *pkg, uint8_t type);

/* Builders. Each writes into send_data (size bytes) and fills the zeroed record pkg.
 * seq_hi/seq_lo become head bytes 9 and 8. */
int mp_build_package_accept_res(uint8_t *send_data, uint32_t size, uint8_t seq_hi, uint8_t seq_lo,
                                const uint8_t *login_data, uint32_t login_len, package *pkg);
int mp_build_package_reject_res(uint8_t *send_data, uint32_t size, uint32_t reject_code,
                                const char *local_id, package *pkg);
int mp_build_package_send_res(uint8_t *send_data, uint32_t size, uint8_t seq_hi, uint8_t seq_lo,
                              const uint8_t *data, uint32_t data_len, package *pkg);
/* An answer to a command request. route_a..route_d are the request's attributes 4, 3, 2 and 1
 * (any may be null: that attribute is left out); serial is the 32-bit value of its attribute 7;
 * v1, v2, v3, v4 are the four numbers of the answer; text of text_len bytes is its data. */
int mp_build_package_ret_cmd_chs(uint8_t *send_data, uint32_t size, uint8_t flags, uint8_t seq_hi,
                                 uint8_t seq_lo, const MpAttrData *route_a,
                                 const MpAttrData *route_b, const MpAttrData *route_c,
                                 const MpAttrData *route_d, uint32_t serial, uint16_t v1,
                                 uint16_t v2, uint32_t v3, uint32_t v4, const char *text,
                                 uint32_t text_len, package *pkg);

/* A new attribute at the end of a package being built, for the caller to fill: set head.type,
 * head.len and the data. Null when fewer than 4 bytes of the work buffer are left; the caller
 * keeps its data within the work buffer, and mp_commit_package refuses an attribute whose
 * head.len is below 4 or runs past it. */
MpAttrData *mp_add_attr(package *pkg);
/* Completes the package after the attributes the caller added; sets size. */
int mp_commit_package(package *pkg);

/* ---- sending ---------------------------------------------------------------------------- */

/* Hands the package to the link. Never blocks on a slow peer. */
int ms_send_package(mslink_t *mslink, const package *pkg);
/* Sends an event text (len includes its NUL) to every connected link. */
int ms_broadcast_data(int kind, const char *data, uint32_t len, uint8_t flag);

#ifdef __cplusplus
}
#endif

#endif
