// The worker's processing of one intake item, and its lifecycle for the sender's start and stop.
#pragma once

#include <cstdint>

#include "gps_link_table.h"
#include "gps_nmea.h"
#include "gps_sender.h"
#include "msg_service.h"

// The worker's own records, reused for every item so that nothing is allocated per fix.
struct gps_worker_ctx {
    strctgps rec;
    gpsvalue fix;
    mslink_t *links[MAX_LINK_NUM]; // the platform links of the current fix
    gps_upload_settings settings;  // a copy, refreshed when the settings change
    uint32_t settings_version;
    bool settings_loaded;
    bool upload_on; // the upload URL contains "http://"
};

// Drives one item through the stages: parse, conversion, patrol check, forwarding to platform
// links or (without any) the upload, and the position-data event. The item text is cut at its
// commas. Returns 1 when the item was accepted, 0 when the parse refused it.
int gps_worker_handle_item(char *item, gps_worker_ctx *ctx);

// The sender's start marks the worker as in its loop before creating the thread (and unmarks
// it when the thread cannot be started); its stop, after clearing the running flag, waits until
// the worker has left the loop.
void gps_worker_mark_started();
void gps_worker_mark_stopped();
void gps_worker_wait_stopped();
bool gps_worker_in_loop();
