// Equality and printing of dvr_time records for test assertions.
#pragma once

#include <cstdio>
#include <ostream>

#include "dvr_time.h"

// Lets gtest compare dvr_time values field by field in EXPECT_EQ and show them in failure messages
// without zero padding, for example as {2024-5-17 8:0:0}.
inline bool operator==(const dvr_time &a, const dvr_time &b)
{
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
           a.minute == b.minute && a.second == b.second;
}

inline void PrintTo(const dvr_time &t, std::ostream *os)
{
    char text[64];
    std::snprintf(text, sizeof text, "{%u-%u-%u %u:%u:%u}", t.year, t.month, t.day, t.hour, t.minute, t.second);
    *os << text;
}
