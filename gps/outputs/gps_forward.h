// Forwarding of fixes to platform links.
#pragma once

#include "msg_service.h"

struct gpsvalue;

// One rate decision per fix; when the fix passes, one JSON package is built and sent on each
// of the count links.
void gps_sender_send_to_platform(mslink_t *const *links, int count, const gpsvalue *fix);
