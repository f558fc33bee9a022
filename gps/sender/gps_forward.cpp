// Placeholder until the forwarding lands.
#include "gps_forward.h"

void gps_sender_send_to_platform(mslink_t *const *, int, const gpsvalue *) {}
