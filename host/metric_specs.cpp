/*
 * Maps the member names of counters to the names, kinds and help texts of metric families, with a
 * label or a scale where a row gives one. Three constant tables, for the host, a recorder and the
 * module, stay private to this source and are handed out as spans. A caller passes the span that
 * fits the member's origin to find_metric_spec, which walks it in order and returns the first
 * matching row. Lookups share no mutable state.
 */
#include "metric_specs.h"

#include <cstring>

namespace gps_host {

namespace {

// The unnamed namespace gives these one-letter names and the tables internal linkage, so another
// source of gps_host can use the same names without a clash at link time.
constexpr MetricKind C = MetricKind::counter;
constexpr MetricKind G = MetricKind::gauge;

// A first field that ends in '*' covers each member beginning with the text before it, and the
// label in the fifth field keeps those members apart. A new reason for closing a link therefore
// needs no new row. No two rows here match the same member; an added prefix that overlaps another
// row would make the order count.
const MetricSpec HOST[] = {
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

// No row has a '*', so each is found by its whole name only. "accept_failures" cannot be taken for
// HOST's "links_accept_failures".
const MetricSpec RECORDER[] = {
    {"bytes_pushed", "gps_host_recorder_pushed_bytes_total", C, "Bytes of receiver output pushed to the module."},
    {"pieces_pushed", "gps_host_recorder_pieces_pushed_total", C, "Pieces pushed to the module."},
    {"source_starts", "gps_host_recorder_source_starts_total", C, "Times the source started (opened, connected)."},
    {"source_failures", "gps_host_recorder_source_failures_total", C,
     "Times the source failed or could not start."},
    {"accept_failures", "gps_host_recorder_accept_failures_total", C,
     "Failed accepts of a listening source (each followed by a wait)."},
};

// Fields are filled by position, so worker_busy_us needs nullptr in the label's place to reach its
// scale: 2,500,000 times 1e-6 is 2.5, in the seconds its family name promises. The gauges at the
// end can fall again and so carry no "_total".
const MetricSpec MODULE[] = {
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
    {"fixes_forwarded", "gps_module_fixes_forwarded_total", C, "Fixes sent to the platform links (once per fix)."},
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
    {"spool_oldest_age_s", "gps_module_spool_oldest_age_seconds", G, "Age of the spool's oldest batch (0: empty)."},
};

} // namespace

// The span refers to the array itself, which has static storage duration, so rows found through it
// stay valid for the whole run.
std::span<const MetricSpec> host_metric_specs()
{
    return HOST;
}

std::span<const MetricSpec> recorder_metric_specs()
{
    return RECORDER;
}

std::span<const MetricSpec> module_metric_specs()
{
    return MODULE;
}

// On a match label_value, if given, is overwritten: with the rest of the member for a prefix row,
// with nothing for an exact one. Without a match it keeps its old content, so look at the returned
// pointer first. That pointer leads into the storage behind specs.
const MetricSpec *find_metric_spec(std::span<const MetricSpec> specs, const std::string &member,
                                   std::string *label_value)
{
    for (const MetricSpec &s : specs) {
        size_t n = std::strlen(s.member);
        // The test of n comes first because n - 1 would wrap round for an empty name and index far
        // outside it.
        if (n > 0 && s.member[n - 1] == '*') {
            // For "sent.*" n is 6 and the prefix has 5 characters: "sent.login_accept" leaves
            // "login_accept". A bare "sent." fails the size test, so a prefix match never yields
            // an empty label value.
            if (member.size() > n - 1 && member.compare(0, n - 1, s.member, n - 1) == 0) {
                if (label_value != nullptr) {
                    *label_value = member.substr(n - 1);
                }
                return &s;
            }
        } else if (member == s.member) {
            // Clearing keeps the value of an earlier search out of this result when the caller
            // reuses the string.
            if (label_value != nullptr) {
                label_value->clear();
            }
            return &s;
        }
    }
    return nullptr;
}

} // namespace gps_host
