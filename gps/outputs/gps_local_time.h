// The moment a fix is sent on, as the forwarding and the upload stamp it: the dashed time text
// of the local time.
#pragma once

#include <cstdint>
#include <cstring>

#include "dvr_time.h"

// The text changes once a second while a fix is sent on every few microseconds: each thread
// keeps the last second it converted (the conversion, through the local time zone, is most of
// the cost of a platform fix's text).
inline void gps_local_time_text(int64_t now, char (&text)[MIN_STR_TIME_LEN])
{
    thread_local int64_t cached_second = INT64_MIN;
    thread_local char cached[MIN_STR_TIME_LEN] = {};
    if (now != cached_second) {
        dvr_time local{};
        time_t_to_dvr_time(now, &local);
        const int len = MIN_STR_TIME_LEN;
        cached[0] = '\0';
        dvr_time_to_str(&local, cached, &len);
        cached_second = now;
    }
    std::memcpy(text, cached, sizeof text);
}
