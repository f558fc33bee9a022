// Placeholder until the patrol supervision lands.
#include "gps_patrol.h"

// Keeps supervision inert and stateless: every lookup finds no patrol, and fixes are ignored.
const char *const GPS_PATROL_CONFIG_PATH = "gps_patrol_config.json";

// Returns 1 without touching the list.
int init_outrange_list(adt_dlist_t *) { return 1; }
patrol *gps_sender_find_patrol(const char *) { return nullptr; }
void gps_sender_check_outrange(const gpsvalue *) {}
int gps_sender_send_outrange_event(int64_t, const char *) { return 0; }
void gps_patrol_list_free(adt_dlist_t *) {}
