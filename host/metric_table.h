// What each counter of `ctl counters` and of the module's "get_gps_stats" reply becomes on
// /metrics: its family name (Prometheus conventions: base units, "_total" on counters only), its
// type, its HELP text and the scale into the base unit. The page is made from those JSON objects
// and these tables, so a member someone adds to either shows up on the next scrape; a member
// without an entry still does, under a name made from it and the help text NO_ENTRY_HELP, which
// the tests refuse.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace gps_host {

enum class MetricKind { counter, gauge };

struct MetricEntry {
    // The JSON member, or, ending in '*', a prefix: the rest of the member is the value of label
    // (links_closed_* with label reason: links_closed_garbage is reason="garbage"). Members of
    // a nested object are named "object.member" ("sent.login_accept").
    const char *member;
    const char *name; // the family's name
    MetricKind kind;
    const char *help;
    const char *label = nullptr;
    double scale = 1; // into the base unit: 1e-6 for microseconds
};

// The members of `ctl counters`' "host" object.
std::span<const MetricEntry> host_metric_entries();
// The members of each recorder of `ctl counters`' "recorders" (labelled with the recorder's id).
std::span<const MetricEntry> recorder_metric_entries();
// The members of the module's "get_gps_stats" reply.
std::span<const MetricEntry> module_metric_entries();

// The entry of a member (and, for a prefix entry, its label's value), or nullptr.
const MetricEntry *find_metric_entry(std::span<const MetricEntry> entries, const std::string &member,
                                   std::string *label_value);

// The help text of a family made from a member that has no entry.
constexpr const char *NO_ENTRY_HELP = "No description yet (host/metric_table.cpp has no entry for it):";

} // namespace gps_host
