// Placeholder until the subscriber delivery lands.
#include "gps_delivery.h"

int gps_broadcast_data(gps_device *, const char *, uint32_t) { return 0; }
