/*
 * The device lookup comes first, so an unregistered device leaves out untouched and spends no rate
 * decision; a limited fix still has its time and settings filled in.
 */
#include "gps_fix_gate.h"

#include "gps_clock.h"
#include "gps_fix.h"
#include "gps_rate_limit.h"
#include "gps_registry.h"

gps_gate gps_fix_gate(const gpsvalue *fix, gps_gate_pass *out)
{
    if (gps_sender_find_dev(fix->device->id) == nullptr) {
        return gps_gate::unregistered;
    }
    out->now = gps_clock_now();
    out->settings = &gps_settings_current();
    return gps_rate_limit_pass(fix->device, out->now, out->settings->interval) ? gps_gate::pass
                                                                                : gps_gate::limited;
}
