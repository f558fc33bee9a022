/*
 * Computes the CRC-32 of a buffer one byte at a time, using a 256-entry table that is built at
 * compile time.
 */
#include "crc32.h"

#include <array>

#include "comm_log.h"

namespace {

constexpr std::array<uint32_t, 256> make_table()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        table[i] = c;
    }
    return table;
}

constexpr auto CRC_TABLE = make_table();

} // namespace

extern "C" uint32_t crc32_calc(const unsigned char *buf, uint32_t len)
{
    if (buf == nullptr) {
        CF_LOG(LOG_LEVEL_FAILURE, "buf == NULL");
        return 0;
    }
    // With no bytes to read, the start value and the final inversion cancel out, giving 0.
    uint32_t crc = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < len; ++i) {
        crc = CRC_TABLE[(crc ^ buf[i]) & 0xFF] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFu;
}
