// The uploader thread: the hand-off from the worker, the batching, the spools and the posts.
//
// The uploader spreads the devices over its connections (the setting "connections", taken at its
// start) by a hash of their ids. Each connection has its batches and its spool: a batch is
// closed when six of its devices' fixes have gathered or 40 seconds have passed since the
// connection's previous batch (its first fix after loading alone). Every fix is written to its
// connection's spool as the uploader takes it from the hand-off; each connection posts its
// spooled batches in the order they were made, one at a time over a kept-alive connection,
// again with back-off until the server takes each. So every device's fixes reach the server in
// the order they were made; the connections' batches interleave.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "gps_upload_body.h"

constexpr int GPS_UPLOAD_BATCH_MAX = 6;
constexpr double GPS_UPLOAD_PERIOD_S = 40.0;
// Fixes that may wait for the uploader; beyond it the oldest is dropped.
constexpr std::size_t GPS_UPLOAD_HANDOFF_MAX = 65536;

extern const char *const GPS_SPOOL_DIR;

int gps_uploader_start();
void gps_uploader_stop();
bool gps_uploader_running();
// From the worker: queues the fix for the uploader; drops the oldest when the hand-off is full.
void gps_uploader_hand(const gps_upload_fix &fix);
// Has the uploader take the hand-off at once, and waits until it has completed a whole turn
// begun after this call; false on timeout.
bool gps_uploader_sync(long timeout_ms);
// The fixes in open batches, over all connections.
int gps_uploader_open_count();
bool gps_uploader_drained();
// The connections of the running uploader.
int gps_uploader_connections();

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

// The milliseconds a lane waits for left to pass: rounded up, so that the wait ends at or after
// the time it waits for, and 0 only when that time has come. Rounded down, the last fraction of
// a millisecond before each take of the hand-off was a wait of 0, and the lane turned without
// waiting until it passed.
int gps_upload_wait_ms(std::chrono::steady_clock::duration left);

// The URL without the "user:password@" part of its authority, for logging.
std::string gps_url_without_userinfo(std::string_view url);
