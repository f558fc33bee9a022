// Placeholder until the sender's start, stop and settings land.
#include "gps_sender.h"

#include "gps_registry.h"

const char *const GPS_CONFIG_PATH = "var/platform/gps_config.json";

int gps_sender_init() { return gps_registry_mutex_init(); }
void gps_sender_cleanup() { gps_registry_mutex_destroy(); }
int gps_sender_get_gpsserver_addr() { return 1; }
int gps_sender_set_gpsserver_addr(const char *) { return 0; }
void gps_sender_set_config(const char *, char *, int32_t *, int32_t) {}
int gps_sender_update() { return -1; }
int gps_sender_get_update_status() { return 0; }
int thr_update_config_file(void *) { return 0; }
bool gps_sender_is_running() { return false; }
void gps_sender_settings(gps_upload_settings *out) { *out = gps_upload_settings{}; }
os_rwlock_t *gps_sender_patrol_rwlock() { return nullptr; }
adt_dlist_t *gps_sender_patrol_list() { return nullptr; }
