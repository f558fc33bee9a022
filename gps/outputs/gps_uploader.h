// The uploader thread: the hand-off from the worker, the batching, the spool and the posts.
//
// The uploader gathers the fixes in a batch that is closed when six have gathered or 40 seconds
// have passed since the previous batch (the first fix after loading alone), writes every batch
// to the spool on disk, and posts the spooled batches in the order they were made, one at a time
// over a kept-alive connection, again with back-off until the server takes each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "gps_registry.h"

constexpr int GPS_UPLOAD_BATCH_MAX = 6;
constexpr double GPS_UPLOAD_PERIOD_S = 40.0;
// Fixes that may wait for the uploader; beyond it the oldest is dropped.
constexpr std::size_t GPS_UPLOAD_HANDOFF_MAX = 65536;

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

// The transfer's time limits. Production: 10 s for the whole transfer, 5 s to connect. Tests may
// shorten them; gps_upload_set_timeouts(GPS_UPLOAD_TIMEOUTS_DEFAULT) restores them.
struct gps_upload_timeouts {
    long total_ms;
    long connect_ms;
};
constexpr gps_upload_timeouts GPS_UPLOAD_TIMEOUTS_DEFAULT{10000, 5000};
gps_upload_timeouts gps_upload_get_timeouts();
void gps_upload_set_timeouts(gps_upload_timeouts timeouts);

// The back-off after a failed post: first_ms, doubling up to max_ms. Production: 1 s to 60 s.
struct gps_upload_backoff {
    long first_ms;
    long max_ms;
};
constexpr gps_upload_backoff GPS_UPLOAD_BACKOFF_DEFAULT{1000, 60000};
void gps_upload_set_backoff(gps_upload_backoff backoff);
gps_upload_backoff gps_upload_backoff_get();

// Text encoded as an application/x-www-form-urlencoded value: ASCII letters, digits and "*-._"
// stay, a space becomes "+", every other byte becomes "%XX".
std::string gps_form_urlencode(std::string_view text);
// The URL without the "user:password@" part of its authority, for logging.
std::string gps_url_without_userinfo(std::string_view url);
