// Placeholder until the link table lands.
#include "gps_link_table.h"

// Start succeeds yet no record is ever handed out, so gps_startup proceeds, while a device login
// that reaches gps_link_alloc gets null and is answered with a reject.
int gps_link_table_start() { return 1; }
gpslink *gps_link_alloc(mslink_t *) { return nullptr; }
int gps_link_release(gpslink *) { return 0; }
int gps_subscribe_unbind_device(const char *, gpslink *) { return 0; }
gpslink *gps_link_slot(int) { return nullptr; }
uint32_t gps_link_count() { return 0; }
int gps_link_platform_links(mslink_t **, int) { return 0; }
void gps_link_platform_added(gpslink *) {}
