/*
 * The platform's recorder record, of which the GPS module uses four fields at fixed offsets.
 * The rest of the record belongs to the platform; the module neither reads nor writes it.
 *
 * This header is plain C.
 */
#ifndef CONTRACTS_NVR_HOST_H
#define CONTRACTS_NVR_HOST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NVR_HOST_ID_OFFSET 20          /* NUL-terminated host identifier (platform) */
#define NVR_HOST_ID_LEN 64             /* room the platform gives the identifier */
#define NVR_HOST_ASSEMBLING_OFFSET 5600 /* 32-bit assembly flag (module) */
#define NVR_HOST_ASSEMBLY_OFFSET 5604   /* assembly buffer, up to the destroying flag (module) */
#define NVR_HOST_DESTROYING_OFFSET 6340 /* 32-bit destroying flag (platform) */
#define NVR_HOST_ASSEMBLY_LEN (NVR_HOST_DESTROYING_OFFSET - NVR_HOST_ASSEMBLY_OFFSET)

typedef struct nvr_host {
    uint8_t reserved0[NVR_HOST_ID_OFFSET];
    char id[NVR_HOST_ID_LEN];
    uint8_t reserved1[NVR_HOST_ASSEMBLING_OFFSET - NVR_HOST_ID_OFFSET - NVR_HOST_ID_LEN];
    int32_t assembling;
    char assembly[NVR_HOST_ASSEMBLY_LEN];
    int32_t destroying;
    uint8_t reserved2[60];
} nvr_host;

#ifdef __cplusplus
#define NVR_HOST_STATIC_ASSERT static_assert
#else
#define NVR_HOST_STATIC_ASSERT _Static_assert
#endif
NVR_HOST_STATIC_ASSERT(offsetof(nvr_host, id) == NVR_HOST_ID_OFFSET, "id offset");
NVR_HOST_STATIC_ASSERT(offsetof(nvr_host, assembling) == NVR_HOST_ASSEMBLING_OFFSET, "flag offset");
NVR_HOST_STATIC_ASSERT(offsetof(nvr_host, assembly) == NVR_HOST_ASSEMBLY_OFFSET, "buffer offset");
NVR_HOST_STATIC_ASSERT(offsetof(nvr_host, destroying) == NVR_HOST_DESTROYING_OFFSET, "flag offset");
#undef NVR_HOST_STATIC_ASSERT

#ifdef __cplusplus
}
#endif

#endif
