// The publisher: a third output of the module, beside the forwarding and the upload. Every fix
// the worker accepts (and every patrol out-of-range event) goes to Kafka and/or MQTT, as the
// settings file var/platform/gps_publish.json says; without that file the publisher is off and
// nothing of it runs.
//
// The worker hands the fixes of each intake block over in a bounded hand-off and never waits: a
// full hand-off drops its oldest (counted, logged once a second). The publisher thread takes the hand-off a block at a
// time, writes the messages to each backend's spool (var/platform/gps_publish_kafka/,
// .../gps_publish_mqtt/) before any broker sees them, and takes them off the spool only once the
// broker has confirmed them (gps_publish_lane.h).
//
// A message's key is the device identifier; its value is the fix's JSON text exactly as platform
// links receive it (gps_fix_json.h), "time" being the moment the worker handed it over, or the
// out-of-range event's text exactly as it is broadcast.
#pragma once

#include <cstdint>

#include "gps_upload.h"

struct gpsvalue;

// Fixes (and events) that may wait for the publisher thread; beyond it the oldest is dropped.
constexpr std::size_t GPS_PUBLISH_HANDOFF_MAX = 65536;

// From the sender's start: reads the settings and starts the publisher when a backend is set.
// 0 only when it cannot start its thread.
int gps_publish_start();
// From "update_config": reads the settings again; refused settings keep those in force.
void gps_publish_reload();
// From the sender's stop, after the worker has stopped: what waits in the hand-off is spooled,
// the brokers get half a second to confirm what is in flight, then the thread ends.
void gps_publish_stop();
// Whether a backend is in force.
bool gps_publish_on();

// From the worker: the fix (or event) is staged on the calling thread, and gps_publish_flush
// hands what that thread staged to the publisher (the worker calls it after each intake block).
void gps_publish_fix(const gpsvalue *fix);
void gps_publish_event(int64_t t, const char *id);
void gps_publish_flush();

// The back-off after a failure: first_ms, doubling up to max_ms (1 s to 60 s). Tests shorten it.
void gps_publish_set_backoff(gps_upload_backoff backoff);
gps_upload_backoff gps_publish_backoff_get();
// For tests and the stop: waits until every backend's spool is empty and nothing is in flight
// (and the hand-off is empty); false on timeout.
bool gps_publish_wait_drained(long timeout_ms);
