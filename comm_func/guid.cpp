/*
 * Draws a GUID from the platform layer and prints its fields as one unbroken run of digits.
 */
#include "guid.h"

#include <cinttypes>
#include <cstdio>

#include "cf_platform.h"
#include "comm_log.h"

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
    cf_platform::guid_fields uuid{};
    if (!cf_platform::new_guid(&uuid)) {
        CF_LOG(LOG_LEVEL_FAILURE, "CoCreateGuid(&uuid)");
        return 0;
    }
    // Zero padding fixes every field's width, 8 + 4 + 4 + 8 * 2 = 32 digits; a data2 of 0x1A
    // prints as 001A, so later digits keep their positions.
    std::snprintf(guid, static_cast<size_t>(len), "%08" PRIX32 "%04X%04x%02X%02X%02X%02X%02X%02X%02X%02X",
                  uuid.data1, unsigned{uuid.data2}, unsigned{uuid.data3}, uuid.data4[0], uuid.data4[1],
                  uuid.data4[2], uuid.data4[3], uuid.data4[4], uuid.data4[5], uuid.data4[6], uuid.data4[7]);
    return 1;
}
