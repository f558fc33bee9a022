// Placeholder until the position-data event lands.
#include "gps_event.h"

void gps_sender_broadcast(const gpsvalue *) {}
std::size_t gps_format_data_event(char *, std::size_t, const gpsvalue *, int64_t) { return 0; }
