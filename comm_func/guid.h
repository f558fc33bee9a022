/* A new random GUID as 32 hexadecimal digits without separators. */
#ifndef COMM_FUNC_GUID_H
#define COMM_FUNC_GUID_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The smallest buffer create_guid_str accepts: 32 digits and the terminating zero. */
#define GUID_STR_LEN 33

/* Writes the GUID text into guid, whose size in bytes is len (at least GUID_STR_LEN). The
 * third group of four digits is in lower case, all others in upper case; the GUID is a
 * random (version 4) one. 1, or 0 when refused or when the random source fails. */
int create_guid_str(char *guid, int32_t len);

#ifdef __cplusplus
}
#endif

#endif
