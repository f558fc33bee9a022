/* CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320), the value zlib's crc32 gives. */
#ifndef COMM_FUNC_CRC32_H
#define COMM_FUNC_CRC32_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The CRC-32 of len bytes at buf; 0 for no bytes and for a null pointer. */
uint32_t crc32_calc(const unsigned char *buf, uint32_t len);

#ifdef __cplusplus
}
#endif

#endif
