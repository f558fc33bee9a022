// The steps a fix takes before it leaves for the platform links or the upload: its device is
// looked up again by its identifier, the clock is read, the settings in force are taken and
// the per-device rate decision is made. Both ways out share the one rate limit; each reports
// an unregistered device in its own way.
#pragma once

#include <cstdint>

#include "gps_settings.h"

struct gpsvalue;

enum class gps_gate { unregistered, limited, pass };

struct gps_gate_pass {
    int64_t now;                         // the moment the fix passed
    const gps_upload_settings *settings; // the calling thread's copy, valid until its next call
};

// pass when the fix may go out now; the device's last_upload_time is then set to now. The fix
// and its device have been checked by the caller.
gps_gate gps_fix_gate(const gpsvalue *fix, gps_gate_pass *out);
