// The HTTP upload of fixes to the GPS web server when no platform link exists: the worker's side.
//
// The worker hands each fix that passes the per-device rate limit to the uploader thread of its
// device's connection (gps_uploader.h) through a bounded hand-off and never waits on the network.
#pragma once

#include "gps_uploader.h"

struct gpsvalue;

void gps_sender_http_upload(const gpsvalue *gpsdata);
// Asks every uploader thread for an idle turn now (each takes one at least every second by
// itself): a waiting batch is closed once 40 seconds have passed since its connection's last one.
// Returns after the turns.
void gps_sender_upload_idle();

// The sender's start starts the uploader threads, which open their spools (libcurl is set up once
// per process); its stop spools what waits in the hand-offs, closes the open batches, aborts
// the posts under way (their batches stay spooled) and waits for the threads to end.
int gps_upload_start();
void gps_upload_stop();

// For tests: waits (up to a few seconds) until the uploader has taken in every fix handed to it,
// then gives the fixes of the open batches; 0 while the upload is stopped.
int gps_upload_pending();
// For tests: waits until the spools are empty and no post is under way; false on timeout.
bool gps_upload_wait_drained(long timeout_ms);
