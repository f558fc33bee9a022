// The HTTP upload of fixes to the GPS web server when no platform link exists.
#pragma once

#include <cstddef>
#include <cstdint>

struct gpsvalue;

struct http_response {
    char *data;
    int32_t len;
    int32_t size;
};

void gps_sender_http_upload(const gpsvalue *gpsdata);
// Called by the worker at each turn of its loop: posts a waiting batch once 40 seconds have
// passed since the last post, or drops it when the upload URL has no "http://".
void gps_sender_upload_idle();
std::size_t gps_sender_curl_write(void *ptr, std::size_t size, std::size_t nmemb, void *userdata);

// The sender's start and stop create and destroy the upload mutex.
int gps_upload_start();
void gps_upload_stop();
