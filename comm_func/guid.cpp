#include "guid.h"

#include <cinttypes>
#include <cstdio>

#include "cf_platform.h"
#include "comm_log.h"

namespace {

// The layout of a Windows GUID: a 32-bit field, two 16-bit fields and 8 bytes.
struct guid_fields {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    unsigned char data4[8];
};

// A random GUID with the version (4) and variant (RFC 4122) bits set, as the system's own
// generator makes them.
bool make_random_guid(guid_fields *g)
{
    unsigned char b[16];
    if (!cf_platform::random_bytes(b, sizeof b)) {
        return false;
    }
    g->data1 = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    g->data2 = static_cast<uint16_t>((b[4] << 8) | b[5]);
    g->data3 = static_cast<uint16_t>((((b[6] << 8) | b[7]) & 0x0FFF) | 0x4000);
    for (int i = 0; i < 8; ++i) {
        g->data4[i] = b[8 + i];
    }
    g->data4[0] = static_cast<unsigned char>((g->data4[0] & 0x3F) | 0x80);
    return true;
}

} // namespace

extern "C" int create_guid_str(char *guid, int32_t len)
{
    if (guid == nullptr || len < 32) {
        CF_LOG(LOG_LEVEL_FAILURE, "guid == NULL || len < 32");
        return 0;
    }
    if (len < GUID_STR_LEN) {
        CF_LOG(LOG_LEVEL_FAILURE, "len < GUID_STR_LEN");
        return 0;
    }
    guid_fields uuid{};
    if (!make_random_guid(&uuid)) {
        CF_LOG(LOG_LEVEL_FAILURE, "CoCreateGuid(&uuid)");
        return 0;
    }
    std::snprintf(guid, static_cast<size_t>(len), "%08" PRIX32 "%04X%04x%02X%02X%02X%02X%02X%02X%02X%02X",
                  uuid.data1, unsigned{uuid.data2}, unsigned{uuid.data3}, uuid.data4[0], uuid.data4[1],
                  uuid.data4[2], uuid.data4[3], uuid.data4[4], uuid.data4[5], uuid.data4[6], uuid.data4[7]);
    return 1;
}
