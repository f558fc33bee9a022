// Placeholder until the device registry lands.
#include "gps_registry.h"

// Acts as a registry that stays empty: finding and adding both yield null, the count is zero, and
// initialisation reports success so startup can continue.
gps_device *gps_sender_find_dev(const char *) { return nullptr; }
gps_device *gps_sender_add_dev(const char *) { return nullptr; }
int gps_registry_mutex_init() { return 1; }
void gps_registry_mutex_destroy() {}
void gps_registry_empty() {}
int gps_registry_count() { return 0; }
gps_device *gps_registry_at(int) { return nullptr; }
gps_device *gps_registry_find_linear(const char *) { return nullptr; }
