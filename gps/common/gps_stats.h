// The module's counters: what came in, what went out, and every drop and refusal by reason.
//
// Counters are relaxed atomics that only ever grow while the process lives (a restart of the
// module keeps them, like the log), except the spool gauges, which the uploader sets. Any
// thread may add to them; the "get_gps_stats" pushed command reads them.
#pragma once

#include <cstdint>

enum class gps_stat : int {
    items_pushed,             // intake items queued
    items_dropped_queue_full, // oldest items dropped to keep the queue within its memory bound
    items_dropped_too_long,   // a sentence that would not fit an intake item
    items_dropped_stopped,    // items the stop of the sender found waiting or arriving
    items_dropped_no_memory,  // items the queue had no memory for
    refused_field_too_long,   // a field of the first 15 with 60 characters or more
    refused_checksum,         // a checksum suffix that is malformed or does not match
    refused_no_latitude,      // an empty latitude field
    refused_header,           // a header other than "$", two upper-case letters, "RMC"
    refused_status,           // a status other than "A"
    refused_registry_full,    // a new device that the registry cannot hold
    refused_number,           // a number field that overflows a double
    refused_mode,             // an FAA mode "N" (not valid) or one that no receiver sends
    fixes_parsed,             // items accepted and converted into fixes
    events_sent,              // position events handed to a device's links
    fixes_forwarded,          // fixes sent to the platform links (once per fix)
    forward_sends_failed,     // sends of a forwarded fix that a platform link refused (once per link)
    fixes_uploaded,           // fixes handed to the upload
    fixes_spooled,            // fixes the upload wrote ahead to its spool
    upload_fixes_dropped,     // fixes dropped because the upload hand-off was full
    batches_made,             // upload batches closed and spooled
    posts_made,               // post attempts
    posts_ok,                 // posts the server took (2xx)
    posts_failed,             // transfers that failed or statuses that are retried
    posts_refused,            // batches refused with a 4xx status other than 408 and 429
    spool_dropped_full,       // batches dropped to keep the spool within its bound
    spool_dropped_damaged,    // half-written or damaged batches found in the spool
    spool_write_failed,       // writes the spool's disk refused (what they held stays in memory)
    spool_foreign_entries,    // entries of a spool folder that are not the spool's, left in place
    worker_busy_us,           // time the worker spent on items, in microseconds
    receiver_objects_skipped, // JSON objects at the start of a recorder's pieces (gpsd reports)
    count_                    // not a counter
};

void gps_stat_add(gps_stat which, uint64_t n = 1);
uint64_t gps_stat_get(gps_stat which);
// The member name of a counter in the "get_gps_stats" reply.
const char *gps_stat_name(gps_stat which);

// Gauges of the spool, set by the uploader whenever they change.
struct gps_spool_gauges {
    uint64_t batches;
    uint64_t bytes;
    int64_t oldest_time; // creation time of the oldest batch, seconds since 1970; 0 when empty
};
void gps_stats_set_spool(const gps_spool_gauges &gauges);
gps_spool_gauges gps_stats_spool();

// The publisher's counters and gauges. They are in the reply only once the publisher has been
// on in this process (gps_stats_show_publish), so a module without it answers as before.
enum class gps_publish_stat : int {
    fixes,           // fixes handed to the publisher
    events,          // patrol events handed to the publisher
    handoff_dropped, // oldest fixes and events dropped because the publisher's hand-off was full
    count_
};
void gps_publish_stat_add(gps_publish_stat which, uint64_t n = 1);
uint64_t gps_publish_stat_get(gps_publish_stat which);

enum class gps_backend : int { kafka, mqtt, count_ };
const char *gps_backend_name(gps_backend b); // "kafka", "mqtt": the members' prefix

// Per backend, as "<backend>_<name>".
enum class gps_backend_stat : int {
    spooled,               // messages written to the backend's spool
    published,             // messages handed to the broker's client (every try)
    confirmed,             // messages the broker confirmed
    failed_timeout,        // not confirmed in time, sent again
    failed_refused,        // refused by the broker for now, sent again
    failed_connection,     // lost with a connection, sent again
    failed_other,          // the client failed otherwise, sent again
    dropped_refused,       // refused for good (too large, a topic the broker refuses): dropped
    spool_dropped_full,    // records dropped to keep the backend's spool within its bound
    spool_dropped_damaged, // damaged records found in the backend's spool
    spool_write_failed,    // records the disk did not take (kept in memory)
    count_
};
void gps_backend_stat_add(gps_backend b, gps_backend_stat which, uint64_t n = 1);
uint64_t gps_backend_stat_get(gps_backend b, gps_backend_stat which);

struct gps_backend_gauges {
    uint64_t in_flight;      // messages handed to the client and not yet confirmed
    uint64_t connected;      // 1 while the broker is reached
    uint64_t confirm_p50_us; // from the hand-off by the worker to the broker's confirmation
    uint64_t confirm_p99_us;
};
void gps_stats_set_backend(gps_backend b, const gps_backend_gauges &gauges);
gps_backend_gauges gps_stats_backend(gps_backend b);
void gps_stats_set_backend_spool(gps_backend b, const gps_spool_gauges &gauges);
gps_spool_gauges gps_stats_backend_spool(gps_backend b);
// From now on the reply holds the publisher's members and those of backend b.
void gps_stats_show_publish(gps_backend b);

// Writes the reply of "get_gps_stats": {"ret":0, every counter by name, the spool gauges}.
// Returns its length with the NUL, or 0 when it does not fit (then nothing is written past
// size, and buf holds an empty text if size > 0). now is the clock for the oldest batch's age.
int32_t gps_write_stats_reply(char *buf, int32_t size, int64_t now);
