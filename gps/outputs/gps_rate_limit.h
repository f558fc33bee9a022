// The per-device rate limit that the forwarding to platform links and the HTTP upload share.
#pragma once

#include <cstdint>

#include "gps_registry.h"

// True when a fix of device at now may be sent: the device has sent nothing yet, or at least
// interval minutes have passed since it last did. A passing fix sets the device's
// last_upload_time to now, before anything is built or sent, so a fix that then fails to go
// out still counts as sent. The interval is widened to 64 bits before it is turned into
// seconds, so no interval overflows.
inline bool gps_rate_limit_pass(gps_device *device, int64_t now, int interval)
{
    const int64_t last = device->last_upload_time;
    if (last != 0 && static_cast<double>(now - last) < static_cast<double>(int64_t{interval} * 60)) {
        return false;
    }
    device->last_upload_time = now;
    return true;
}
