// The HTTP upload of fixes to the GPS web server when no platform link exists.
//
// Fixes that pass the per-device rate limit gather in a batch that is posted as a form to the
// upload URL when six have gathered or 40 seconds have passed since the previous post. Every post
// attempt drops its batch, whatever its outcome.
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

void gps_sender_http_upload(const gpsvalue *gpsdata);
// Called by the worker at each turn of its loop: posts a waiting batch once 40 seconds have
// passed since the last post, or drops it when the upload URL has no "http://".
void gps_sender_upload_idle();
std::size_t gps_sender_curl_write(void *ptr, std::size_t size, std::size_t nmemb, void *userdata);

// The sender's start and stop create and destroy the upload mutex. The start also initialises
// libcurl once per process; the stop drops a batch still waiting.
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

// Fixes waiting in the batch, for tests.
int gps_upload_pending();

// Text encoded as an application/x-www-form-urlencoded value: ASCII letters, digits and "*-._"
// stay, a space becomes "+", every other byte becomes "%XX".
std::string gps_form_urlencode(std::string_view text);
// The URL without the "user:password@" part of its authority, for logging.
std::string gps_url_without_userinfo(std::string_view url);
