// The worker thread and its processing of one intake item, and its lifecycle for the sender's
// start and stop.
#pragma once

#include <cstdint>

#include "gps_link_table.h"
#include "gps_nmea.h"
#include "msg_service.h"

// The worker's own records, reused for every item so that nothing is allocated per fix.
struct gps_worker_ctx {
    strctgps rec;
    gpsvalue fix;
    mslink_t *links[MAX_LINK_NUM]; // the platform links of the current fix
};

// The stages before the outputs: the parse, the registration of the item's host (refused with
// a level 2 line when the registry is full) and the conversion. 1 when the item gave a fix.
int gps_worker_take_fix(char *item, strctgps *rec, gpsvalue *fix);

// Drives one item through the stages: parse, conversion, patrol check, forwarding to platform
// links or (without any) the upload, and the position-data event. The item text is cut at its
// commas. Returns 1 when the item was accepted, 0 when the parse refused it.
int gps_worker_handle_item(char *item, gps_worker_ctx *ctx);

// The worker: the only consumer of the intake queue and the only thread that runs the parse,
// the patrol check, the forwarding, the hand-off to the upload and the position-data event.
int thr_gps_sender(void *arg);

// The sender's start marks the worker as in its loop before creating the thread (and unmarks
// it when the thread cannot be started); its stop, after clearing the running flag and closing
// the intake, waits until the worker has left the loop.
void gps_worker_mark_started();
void gps_worker_mark_stopped();
void gps_worker_wait_stopped();
bool gps_worker_in_loop();
