/*
 * Decides under which Prometheus family a counter of the host, a recorder or the module is
 * published. add_members in host/metrics.cpp walks a JSON object, asks find_metric_entry for each
 * integer member with the table that belongs to the object, and builds a sample from the row it
 * gets back. A null result sends the member to a name made from its own, so a missing row shows on
 * the page and stops nothing. The tables are constant and are reached only through the spans.
 */
#include "metric_table.h"

#include <cstring>

namespace gps_host {

namespace {

// The kind picks the path in add_members: a C row goes through Families::counter, which lifts a
// negative value to 0, while a G row passes its value on as it is. It also sets the type the page
// states for the family, so C suits a number that only grows and G one that can fall.
constexpr MetricKind C = MetricKind::counter;
constexpr MetricKind G = MetricKind::gauge;

// Row order does not shape the page, where families stand in the order the JSON first names them.
// The dot in "sent.*" comes from add_members, which joins the name of a nested object and its
// member that way. A '*' row needs its label: without one the rest of the member would be lost,
// and all members under the prefix would give samples with equal labels. Sums over the open links
// have no row, because host_metrics computes them itself.
const MetricEntry HOST[] = {
    {"links_accepted", "gps_host_links_accepted_total", C, "TCP links accepted."},
    {"links_closed_*", "gps_host_links_closed_total", C,
     "Links closed, by reason (by_peer, not_reading, overflow, budget, keepalive, garbage, "
     "invalid_package, error, package_timeout, login_timeout, ...).",
     "reason"},
    {"links_refused_*", "gps_host_links_refused_total", C,
     "Connections to the link port closed at once, by reason (limit: beyond max_links).", "reason"},
    {"links_accept_failures", "gps_host_links_accept_failures_total", C,
     "Failed accepts on the link port (each followed by a wait)."},
    {"ctl_accept_failures", "gps_host_ctl_accept_failures_total", C,
     "Failed accepts on the control socket (each followed by a wait)."},
    {"sends_refused", "gps_host_sends_refused_total", C,
     "Sends refused: the link was closing, or its queue met its hard bound or the host's budget."},
    {"send_packages_dropped", "gps_host_send_dropped_packages_total", C,
     "Packages queued to a link and not written when it closed."},
    {"send_bytes_dropped", "gps_host_send_dropped_bytes_total", C,
     "Bytes queued to a link and not written when it closed."},
    {"packages_read", "gps_host_packages_read_total", C, "Whole packages read from links."},
    {"sent.*", "gps_host_packages_sent_total", C, "Packages queued to links, by kind.", "kind"},
    {"commands", "gps_host_commands_total", C, "Operator commands pushed to the module."},
    {"log_lines_suppressed", "gps_host_log_lines_suppressed_total", C,
     "Log lines held back by the per-site limit."},
    {"metrics_scrapes", "gps_host_metrics_scrapes_total", C, "Requests of /metrics answered."},
    {"metrics_refused_limit", "gps_host_metrics_connections_refused_total", C,
     "Connections to the metrics port closed at once: metrics_max_connections were open."},
    {"metrics_closed_timeout", "gps_host_metrics_connections_timed_out_total", C,
     "Metrics connections closed because the request or the answer did not pass in time."},
};

// The rows have no label of their own. host_metrics passes in the recorder's id as a label, so two
// recorders give two samples in one family. The source's state needs no row either, as
// host_metrics publishes it as a set of gauges.
const MetricEntry RECORDER[] = {
    {"bytes_pushed", "gps_host_recorder_pushed_bytes_total", C, "Bytes of receiver output pushed to the module."},
    {"pieces_pushed", "gps_host_recorder_pieces_pushed_total", C, "Pieces pushed to the module."},
    {"source_starts", "gps_host_recorder_source_starts_total", C, "Times the source started (opened, connected)."},
    {"source_failures", "gps_host_recorder_source_failures_total", C,
     "Times the source failed or could not start."},
    {"accept_failures", "gps_host_recorder_accept_failures_total", C,
     "Failed accepts of a listening source (each followed by a wait)."},
};

// Members keep the module's units, and the scale turns those ending in _us into seconds: a
// kafka_confirm_p99_us of 12,500 becomes 0.0125. spool_oldest_age_s is in seconds already and
// keeps the default scale of 1. No row uses '*', so each reason under kafka_failed_ and
// mqtt_failed_ is a family of its own, and a new reason needs a new row. The reply's "ret" has
// none, since module_metrics removes it before the lookup.
const MetricEntry MODULE[] = {
    {"items_pushed", "gps_module_items_pushed_total", C, "Intake items queued."},
    {"items_dropped_queue_full", "gps_module_items_dropped_queue_full_total", C,
     "Oldest waiting items dropped at the intake queue's memory bound."},
    {"items_dropped_too_long", "gps_module_items_dropped_too_long_total", C,
     "Sentences that would not fit an intake item."},
    {"items_dropped_stopped", "gps_module_items_dropped_stopped_total", C,
     "Items waiting or arriving when the sender stopped."},
    {"items_dropped_no_memory", "gps_module_items_dropped_no_memory_total", C,
     "Items the intake queue could get no memory for."},
    {"refused_field_too_long", "gps_module_refused_field_too_long_total", C,
     "Items refused: a field of the first 15 had 60 characters or more."},
    {"refused_checksum", "gps_module_refused_checksum_total", C,
     "Items refused: a checksum that is malformed or does not match."},
    {"refused_no_latitude", "gps_module_refused_no_latitude_total", C, "Items refused: an empty latitude."},
    {"refused_header", "gps_module_refused_header_total", C, "Items refused: not an RMC sentence."},
    {"refused_status", "gps_module_refused_status_total", C, "Items refused: a status other than A."},
    {"refused_registry_full", "gps_module_refused_registry_full_total", C,
     "Items refused: a new device the registry cannot hold."},
    {"refused_number", "gps_module_refused_number_total", C,
     "Items refused: a number field that overflows a double."},
    {"refused_mode", "gps_module_refused_mode_total", C,
     "Items refused: an FAA mode N (not valid) or one that no receiver sends."},
    {"fixes_parsed", "gps_module_fixes_parsed_total", C, "Items accepted and converted into fixes."},
    {"events_sent", "gps_module_events_sent_total", C, "Position events handed to a device's links."},
    {"fixes_forwarded", "gps_module_fixes_forwarded_total", C,
     "Fixes sent to the platform links (once per fix)."},
    {"forward_sends_failed", "gps_module_forward_sends_failed_total", C,
     "Sends of a forwarded fix that a platform link refused (once per link)."},
    {"fixes_uploaded", "gps_module_fixes_uploaded_total", C, "Fixes handed to the upload."},
    {"fixes_spooled", "gps_module_fixes_spooled_total", C, "Fixes the upload wrote ahead to its spool."},
    {"upload_fixes_dropped", "gps_module_upload_fixes_dropped_total", C,
     "Fixes dropped because the upload's hand-off was full."},
    {"batches_made", "gps_module_batches_made_total", C, "Upload batches closed and spooled."},
    {"posts_made", "gps_module_posts_made_total", C, "Upload post attempts."},
    {"posts_ok", "gps_module_posts_ok_total", C, "Upload posts the server took (2xx)."},
    {"posts_failed", "gps_module_posts_failed_total", C, "Upload posts that failed or are retried."},
    {"posts_refused", "gps_module_posts_refused_total", C,
     "Upload batches refused with a 4xx status other than 408 and 429."},
    {"spool_dropped_full", "gps_module_spool_dropped_full_total", C,
     "Batches dropped to keep the spool within its bound."},
    {"spool_dropped_damaged", "gps_module_spool_dropped_damaged_total", C,
     "Half-written or damaged batches found in the spool."},
    {"spool_write_failed", "gps_module_spool_write_failed_total", C,
     "Writes the spool's disk refused (what they held stays in memory and is written later)."},
    {"spool_foreign_entries", "gps_module_spool_foreign_entries_total", C,
     "Entries of a spool folder that are not the spool's, left in place."},
    {"worker_busy_us", "gps_module_worker_busy_seconds_total", C, "Time the module's worker spent on items.",
     nullptr, 1e-6},
    {"receiver_objects_skipped", "gps_module_receiver_objects_skipped_total", C,
     "JSON objects that began a recorder's pushed piece (gpsd's reports), skipped."},
    {"spool_batches", "gps_module_spool_batches", G, "Batches in the upload spool."},
    {"spool_bytes", "gps_module_spool_bytes", G, "Bytes of the batches in the upload spool."},
    {"spool_oldest_age_s", "gps_module_spool_oldest_age_seconds", G,
     "Age of the spool's oldest batch (0: empty)."},
    {"publish_fixes", "gps_module_publish_fixes_total", C, "Fixes handed to the publisher."},
    {"publish_events", "gps_module_publish_events_total", C, "Patrol events handed to the publisher."},
    {"publish_handoff_dropped", "gps_module_publish_handoff_dropped_total", C,
     "Fixes and events dropped because the publisher's hand-off was full."},
    {"kafka_spooled", "gps_module_kafka_spooled_total", C, "Messages written to the Kafka spool."},
    {"kafka_published", "gps_module_kafka_published_total", C,
     "Messages handed to the Kafka client (every try)."},
    {"kafka_confirmed", "gps_module_kafka_confirmed_total", C, "Messages the Kafka broker confirmed."},
    {"kafka_failed_timeout", "gps_module_kafka_failed_timeout_total", C,
     "Kafka messages not confirmed in time, sent again."},
    {"kafka_failed_refused", "gps_module_kafka_failed_refused_total", C,
     "Kafka messages the broker refused for now, sent again."},
    {"kafka_failed_connection", "gps_module_kafka_failed_connection_total", C,
     "Kafka messages lost with a connection, sent again."},
    {"kafka_failed_other", "gps_module_kafka_failed_other_total", C,
     "Kafka messages the client failed otherwise, sent again."},
    {"kafka_dropped_refused", "gps_module_kafka_dropped_refused_total", C,
     "Kafka messages refused for good and dropped."},
    {"kafka_spool_dropped_full", "gps_module_kafka_spool_dropped_full_total", C,
     "Kafka spool records dropped to keep its bound."},
    {"kafka_spool_dropped_damaged", "gps_module_kafka_spool_dropped_damaged_total", C,
     "Damaged records found in the Kafka spool."},
    {"kafka_spool_write_failed", "gps_module_kafka_spool_write_failed_total", C,
     "Kafka spool records the disk did not take."},
    {"kafka_in_flight", "gps_module_kafka_in_flight", G,
     "Kafka messages handed to the client and not yet confirmed."},
    {"kafka_connected", "gps_module_kafka_connected", G, "1 while the Kafka broker is reached, else 0."},
    {"kafka_spool_batches", "gps_module_kafka_spool_batches", G, "Records in the Kafka spool."},
    {"kafka_spool_bytes", "gps_module_kafka_spool_bytes", G, "Bytes of the records in the Kafka spool."},
    {"kafka_spool_oldest_age_s", "gps_module_kafka_spool_oldest_age_seconds", G,
     "Age of the Kafka spool's oldest record (0: empty)."},
    {"kafka_confirm_p50_us", "gps_module_kafka_confirm_p50_seconds", G,
     "Median time from the worker's hand-off to the Kafka broker's confirmation.", nullptr, 1e-6},
    {"kafka_confirm_p99_us", "gps_module_kafka_confirm_p99_seconds", G,
     "99th percentile of the time from the hand-off to the Kafka broker's confirmation.", nullptr, 1e-6},
    {"mqtt_spooled", "gps_module_mqtt_spooled_total", C, "Messages written to the MQTT spool."},
    {"mqtt_published", "gps_module_mqtt_published_total", C,
     "Messages handed to the MQTT client (every try)."},
    {"mqtt_confirmed", "gps_module_mqtt_confirmed_total", C, "Messages the MQTT broker confirmed."},
    {"mqtt_failed_timeout", "gps_module_mqtt_failed_timeout_total", C,
     "MQTT messages not confirmed in time, sent again."},
    {"mqtt_failed_refused", "gps_module_mqtt_failed_refused_total", C,
     "MQTT messages the broker refused for now, sent again."},
    {"mqtt_failed_connection", "gps_module_mqtt_failed_connection_total", C,
     "MQTT messages lost with a connection, sent again."},
    {"mqtt_failed_other", "gps_module_mqtt_failed_other_total", C,
     "MQTT messages the client failed otherwise, sent again."},
    {"mqtt_dropped_refused", "gps_module_mqtt_dropped_refused_total", C,
     "MQTT messages refused for good and dropped."},
    {"mqtt_spool_dropped_full", "gps_module_mqtt_spool_dropped_full_total", C,
     "MQTT spool records dropped to keep its bound."},
    {"mqtt_spool_dropped_damaged", "gps_module_mqtt_spool_dropped_damaged_total", C,
     "Damaged records found in the MQTT spool."},
    {"mqtt_spool_write_failed", "gps_module_mqtt_spool_write_failed_total", C,
     "MQTT spool records the disk did not take."},
    {"mqtt_in_flight", "gps_module_mqtt_in_flight", G,
     "MQTT messages handed to the client and not yet confirmed."},
    {"mqtt_connected", "gps_module_mqtt_connected", G, "1 while the MQTT broker is reached, else 0."},
    {"mqtt_spool_batches", "gps_module_mqtt_spool_batches", G, "Records in the MQTT spool."},
    {"mqtt_spool_bytes", "gps_module_mqtt_spool_bytes", G, "Bytes of the records in the MQTT spool."},
    {"mqtt_spool_oldest_age_s", "gps_module_mqtt_spool_oldest_age_seconds", G,
     "Age of the MQTT spool's oldest record (0: empty)."},
    {"mqtt_confirm_p50_us", "gps_module_mqtt_confirm_p50_seconds", G,
     "Median time from the worker's hand-off to the MQTT broker's confirmation.", nullptr, 1e-6},
    {"mqtt_confirm_p99_us", "gps_module_mqtt_confirm_p99_seconds", G,
     "99th percentile of the time from the hand-off to the MQTT broker's confirmation.", nullptr, 1e-6},
};

} // namespace

// The rows consist of constants alone, so the table is ready before any dynamic initialisation and
// the span can be used at any time in the run.
std::span<const MetricEntry> host_metric_entries()
{
    return HOST;
}

// The span takes its length from the array, so an added row needs no change here.
std::span<const MetricEntry> recorder_metric_entries()
{
    return RECORDER;
}

// The texts are string literals and the rows are static, which lets add_members read a row's name
// and help after the search without copying it.
std::span<const MetricEntry> module_metric_entries()
{
    return MODULE;
}

// The first match wins, whether exact or by prefix, so an exact row meant as an exception to a '*'
// row has to stand above it. label_value may be null when only the row is wanted; it is written on
// a match and left alone when nullptr is returned.
const MetricEntry *find_metric_entry(std::span<const MetricEntry> entries, const std::string &member,
                                   std::string *label_value)
{
    // s has to be a reference, because its address is returned: the address of a copy would
    // dangle.
    for (const MetricEntry &s : entries) {
        // The length includes a closing '*', so n - 1 is both the position of the '*' and the
        // length of the prefix before it.
        size_t n = std::strlen(s.member);
        // Only a '*' at the end has this meaning; anywhere else it is compared like any other
        // character.
        if (n > 0 && s.member[n - 1] == '*') {
            // "links_refused_*" has n = 15, so "links_refused_limit" with its 19 characters is
            // compared over the first 14 and leaves "limit". The size test asks for at least one
            // character beyond the prefix, so "links_refused_" alone does not match.
            if (member.size() > n - 1 && member.compare(0, n - 1, s.member, n - 1) == 0) {
                if (label_value != nullptr) {
                    *label_value = member.substr(n - 1);
                }
                return &s;
            }
        } else if (member == s.member) {
            // In these tables a row without '*' has no label, so add_members adds none and does
            // not use the emptied string.
            if (label_value != nullptr) {
                label_value->clear();
            }
            return &s;
        }
    }
    // A normal answer for add_members: a host member "links_paused" would then be published as
    // gps_host_links_paused_total with the help text for members that have no entry.
    return nullptr;
}

} // namespace gps_host
