// CRC-32 against the check value of the IEEE polynomial and against zlib's crc32.
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "crc32.h"
#include "test_platform.h"

namespace {

// The independent reference for the tests below. The leading :: selects zlib's global function,
// and 0 is the starting value zlib defines.
uint32_t zlib_crc(const std::vector<unsigned char> &b)
{
    return static_cast<uint32_t>(::crc32(0L, b.data(), static_cast<uInt>(b.size())));
}

TEST(Crc32, CheckValueAndEmptyInput)
{
    // Listed as single characters so that sizeof is 9 and no terminating zero enters the sum.
    const unsigned char check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(crc32_calc(check, sizeof check), 0xCBF43926u);
    EXPECT_EQ(crc32_calc(check, 0), 0u);
}

TEST(Crc32, AgreesWithZlib)
{
    std::mt19937 rng(7);
    std::vector<unsigned char> all(256);
    for (int i = 0; i < 256; ++i) {
        all[i] = static_cast<unsigned char>(i);
    }
    EXPECT_EQ(crc32_calc(all.data(), 256), zlib_crc(all));

    // The lengths sit on and beside 4, 8 and 64; 65537 would shrink to 1 if the count were cut to
    // 16 bits.
    for (uint32_t n : {1u, 2u, 3u, 4u, 7u, 8u, 63u, 64u, 1000u, 65537u}) {
        std::vector<unsigned char> b(n);
        for (auto &x : b) {
            x = static_cast<unsigned char>(rng());
        }
        EXPECT_EQ(crc32_calc(b.data(), n), zlib_crc(b)) << n << " bytes";
    }
    const std::vector<unsigned char> ones(100, 0xFF);
    EXPECT_EQ(crc32_calc(ones.data(), 100), zlib_crc(ones));
}

TEST(Crc32, NullBuffer)
{
    gps_test::LogCapture log;
    // A null buffer gives 0, just as empty input does, so the log line is what distinguishes them.
    EXPECT_EQ(crc32_calc(nullptr, 9), 0u);
    EXPECT_TRUE(log.contains(2, "buf == NULL"));
}

} // namespace
