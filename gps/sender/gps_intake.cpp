// Placeholder until the intake lands.
#include "gps_intake.h"

void gps_sender_push_data(nvr_host *, const char *, int32_t) {}
int gps_sender_add_item(nvr_host *) { return 0; }
int thr_gps_sender(void *) { return 0; }
int gps_intake_start() { return 1; }
void gps_intake_stop() {}
std::size_t gps_intake_pending() { return 0; }
