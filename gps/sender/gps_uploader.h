// The uploader thread behind gps_upload.h: the hand-off from the worker, the batching, the
// spool and the posts.
#pragma once

#include <cstdint>

#include "gps_registry.h"

// What the upload keeps of a fix that passed the rate limit.
struct gps_upload_fix {
    char id[GPS_DEVICE_ID_LEN];
    double longitude;
    double latitude;
    int32_t status;
    double speed;
    double direction;
    int64_t now; // when it passed: the batch decision's clock and the object's "Time"
};

int gps_uploader_start();
void gps_uploader_stop();
bool gps_uploader_running();
// From the worker: queues the fix for the uploader; drops the oldest when the hand-off is full.
void gps_uploader_hand(const gps_upload_fix &fix);
// Waits until the uploader has completed a whole turn begun after this call; false on timeout.
bool gps_uploader_sync(long timeout_ms);
int gps_uploader_open_count();
bool gps_uploader_drained();
