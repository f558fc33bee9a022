// The module's shell: the exported start and stop, and the message-service event handler.
#pragma once

#include "gps_link_table.h"
#include "msg_service.h"

#if defined(_WIN32)
#define GPS_EXPORT __declspec(dllexport)
#else
#define GPS_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {
GPS_EXPORT int gps_startup(void);
GPS_EXPORT int gps_cleanup(void);
}

void on_gps_module_event(mslink_t *mslink, int ev, void *arg);
void gps_link_closed(gpslink *link);
void gps_deal_login_req(mslink_t *mslink, package *pkg);
