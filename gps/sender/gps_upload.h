// The HTTP upload of fixes to the GPS web server when no platform link exists.
//
// The worker hands each fix that passes the per-device rate limit to the uploader thread
// through a bounded hand-off and never waits on the network. The uploader gathers the fixes in
// a batch that is closed when six have gathered or 40 seconds have passed since the previous
// batch (the first fix after loading alone), writes every batch to the spool on disk, and posts
// the spooled batches in the order they were made, one at a time over a kept-alive connection,
// again with back-off until the server takes each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct gpsvalue;

struct http_response {
    char *data;
    int32_t len;
    int32_t size;
};

constexpr int GPS_UPLOAD_BATCH_MAX = 6;
constexpr double GPS_UPLOAD_PERIOD_S = 40.0;
constexpr int32_t GPS_UPLOAD_RESPONSE_INITIAL = 10240;
// An answer's body is not used: bytes beyond this are taken and thrown away.
constexpr int32_t GPS_UPLOAD_RESPONSE_CAP = 65536;
// Fixes that may wait for the uploader; beyond it the oldest is dropped.
constexpr std::size_t GPS_UPLOAD_HANDOFF_MAX = 65536;

void gps_sender_http_upload(const gpsvalue *gpsdata);
// Asks the uploader for an idle turn now (it takes one at least every second by itself): a
// waiting batch is closed once 40 seconds have passed since the last one. Returns after the
// turn.
void gps_sender_upload_idle();
std::size_t gps_sender_curl_write(void *ptr, std::size_t size, std::size_t nmemb, void *userdata);

// The sender's start opens the spool and starts the uploader (libcurl is set up once per
// process); its stop closes the open batch, spools what waits in the hand-off, aborts a post
// under way (its batch stays spooled) and waits for the uploader to end.
int gps_upload_start();
void gps_upload_stop();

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

// For tests: waits (up to a few seconds) until the uploader has taken in every fix handed to it,
// then gives the fixes of the open batch; 0 while the upload is stopped.
int gps_upload_pending();
// For tests: waits until the spool is empty and no post is under way; false on timeout.
bool gps_upload_wait_drained(long timeout_ms);

// Text encoded as an application/x-www-form-urlencoded value: ASCII letters, digits and "*-._"
// stay, a space becomes "+", every other byte becomes "%XX".
std::string gps_form_urlencode(std::string_view text);
// The URL without the "user:password@" part of its authority, for logging.
std::string gps_url_without_userinfo(std::string_view url);
