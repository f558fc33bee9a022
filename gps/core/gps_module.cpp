// Placeholder until the module shell lands.
#include "gps_module.h"

int gps_startup(void) { return 0; }
int gps_cleanup(void) { return 1; }
void on_gps_module_event(mslink_t *, int, void *) {}
void gps_link_closed(gpslink *) {}
void gps_deal_login_req(mslink_t *, package *) {}
