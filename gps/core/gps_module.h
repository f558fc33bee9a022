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

// The operations of other parts that the shell calls, as data: the dispatch reads this table, so
// that tests can stand in for a part (a sender that fails to start, handlers that record what
// they were given). The default table holds the real operations.
struct gps_module_calls {
    int (*link_table_start)();
    int (*sender_init)();
    void (*sender_cleanup)();
    void (*login_gps)(mslink_t *, package *);
    void (*login_platform)(mslink_t *, package *);
    void (*login_device)(mslink_t *, package *);
    void (*deal_send_req)(gpslink *, package *);
    void (*deal_cmd_req)(gpslink *, package *);
    int (*deal_push_msg)(const char *);
    int (*link_release)(gpslink *);
};

// The real operations.
const gps_module_calls &gps_module_default_calls();
// Replaces the table (null: the real operations again) and returns the one in force before. The
// table must outlive its use; replace it only while no event is being delivered.
const gps_module_calls *gps_module_use_calls(const gps_module_calls *calls);
