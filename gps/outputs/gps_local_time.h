// The moment a fix is sent on, as the forwarding and the upload stamp it: the dashed time text
// of the local time.
#pragma once

#include <cstdint>

#include "dvr_time.h"

inline void gps_local_time_text(int64_t now, char (&text)[MIN_STR_TIME_LEN])
{
    dvr_time local{};
    time_t_to_dvr_time(now, &local);
    const int len = MIN_STR_TIME_LEN;
    text[0] = '\0';
    dvr_time_to_str(&local, text, &len);
}
