// The /metrics page: every counter of `ctl counters` and of the module's get_gps_stats reply is
// on it, typed, described and in base units; a member with no entry in host/metric_table.cpp
// still shows, and fails here.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <ctime>
#include <functional>
#include <string>

#include "counters.h"
#include "gps_stats.h"
#include "metric_table.h"
#include "metrics.h"
#include "support/metrics_page.h"

using namespace gps_host;
using host_test::MetricsPage;

namespace {

// The sample a member's entry gives, as the page writes it: name{labels...,label="value"}.
std::string sample_key(const MetricEntry &entry, const std::string &label_value, const std::string &labels = "")
{
    // Builds the label part first: given labels come before the entry's own, so labels
    // recorder="A" and an entry labelled state with value waiting give
    // name{recorder="A",state="waiting"}. Both are put in as they stand, so a caller must pass
    // labels already escaped. With neither, the key is the bare name.
    std::string l = labels;
    if (entry.label != nullptr) {
        l += (l.empty() ? "" : ",") + std::string(entry.label) + "=\"" + label_value + "\"";
    }
    return l.empty() ? entry.name : std::string(entry.name) + "{" + l + "}";
}

// Calls f for every integer member of o, members of nested objects as "object.member".
void each_integer(json_object *o, const std::function<void(const std::string &, int64_t)> &f,
                  const std::string &prefix = "")
{
    // Recursion carries the path in the prefix: {"conn":{"open":2}} calls f("conn.open", 2).
    // Strings, booleans, doubles and arrays are passed over.
    json_object_object_foreach(o, key, val)
    {
        if (json_object_is_type(val, json_type_object)) {
            each_integer(val, f, prefix + key + ".");
        } else if (json_object_is_type(val, json_type_int)) {
            f(prefix + key, json_object_get_int64(val));
        }
    }
}

// What any page must be: every sample in a typed, described family; "_total" on counters and
// only there; a histogram's +Inf bucket equal to its count.
void expect_well_formed(const MetricsPage &page)
{
    // The message is built only when the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(page.problems.empty()) << page.problems.front();
    for (const auto &[key, value] : page.samples) {
        // A key without labels has no '{': find gives npos and substr keeps the whole key.
        std::string name = key.substr(0, key.find('{'));
        std::string family = page.family_of(name);
        // The ASSERTs guard the at() lookups below. They leave this helper only; the calling test
        // goes on.
        ASSERT_FALSE(family.empty()) << key << " has no TYPE";
        ASSERT_TRUE(page.help.count(family)) << family << " has no HELP";
        EXPECT_FALSE(page.help.at(family).empty()) << family;
        // rfind from position 0 asks whether the help begins with NO_ENTRY_HELP, the text a member
        // without an entry gets.
        EXPECT_EQ(page.help.at(family).rfind(NO_ENTRY_HELP, 0), std::string::npos)
            << family << ": add an entry to host/metric_table.cpp (" << page.help.at(family) << ")";
        const bool total = family.size() > 6 && family.compare(family.size() - 6, 6, "_total") == 0;
        // Comparing two booleans checks both directions: a counter without "_total" fails, and so
        // does a gauge or histogram with it.
        EXPECT_EQ(page.type.at(family) == "counter", total) << family << " is a " << page.type.at(family);
        if (page.type.at(family) == "counter") {
            EXPECT_GE(value, 0) << key;
        }
    }
    for (const auto &[family, type] : page.type) {
        if (type == "histogram") {
            EXPECT_EQ(page.at(family + "_bucket{le=\"+Inf\"}"), page.at(family + "_count")) << family;
        }
    }
}

// The JSON of the registry serves as the list of what the page must hold. Each integer in it is
// looked up in the entry tables, turned into a sample key and compared with the page rendered from
// the same registry.
TEST(MetricsPage, EveryCounterOfCtlCountersIsOnThePageWithItsEntry)
{
    CounterRegistry c;
    HostCounters &h = c.host();
    // Values of their own, so that a sample carrying another counter's value shows.
    uint64_t next = 1001;
    for (std::atomic<uint64_t> *v :
         {&h.links_accepted, &h.links_closed_by_peer, &h.links_closed_overflow, &h.links_closed_garbage,
          &h.links_closed_invalid_package, &h.links_closed_error, &h.links_closed_package_timeout,
          &h.links_closed_login_timeout, &h.links_refused_limit, &h.links_accept_failures, &h.ctl_accept_failures,
          &h.sends_refused, &h.packages_read, &h.commands, &h.metrics_scrapes,
          &h.metrics_refused_limit, &h.metrics_closed_timeout}) {
        // The 17 counters named here get 1001 to 1017, and those in h.sent go on from 1018.
        v->store(next++);
    }
    for (auto &v : h.sent) {
        v.store(next++);
    }
    // The quotes in the name put label escaping to the test: the page must write it as NVR \"1\".
    auto r = c.add_recorder("NVR \"1\"", "file:/x");
    for (std::atomic<uint64_t> *v : {&r->bytes_pushed, &r->pieces_pushed, &r->source_starts,
                                     &r->source_failures, &r->accept_failures}) {
        v->store(next++);
    }
    r->state.store(static_cast<int>(SourceState::waiting));
    auto link = c.add_link("127.0.0.1:1");
    link->queued_bytes.store(700);

    // An empty reply stands for a module that gave no answer, checked below through
    // gps_module_stats_up.
    MetricsPage page = MetricsPage::parse(render_metrics(c, ""));
    expect_well_formed(page);

    json_object *host = c.host_json();
    size_t members = 0;
    each_integer(host, [&](const std::string &member, int64_t value) {
        ++members;
        std::string label_value;
        const MetricEntry *entry = find_metric_entry(host_metric_entries(), member, &label_value);
        // A failed ASSERT ends only this call of the lambda, so the members after it are still
        // checked.
        ASSERT_NE(entry, nullptr) << "host." << member << " has no entry in host/metric_table.cpp";
        EXPECT_EQ(page.at(sample_key(*entry, label_value)), static_cast<double>(value)) << member;
    });
    json_object_put(host);
    // Without a lower bound, an object with no integers in it would pass the loop above unnoticed.
    EXPECT_GE(members, 25u);

    json_object *recs = c.recorders_json();
    each_integer(json_object_array_get_idx(recs, 0), [&](const std::string &member, int64_t value) {
        std::string label_value;
        const MetricEntry *entry = find_metric_entry(recorder_metric_entries(), member, &label_value);
        ASSERT_NE(entry, nullptr) << "recorders[]." << member << " has no entry in host/metric_table.cpp";
        // The recorder label is handed over in its escaped form, since sample_key does not escape.
        EXPECT_EQ(page.at(sample_key(*entry, label_value, "recorder=\"NVR \\\"1\\\"\"")), static_cast<double>(value))
            << member;
    });
    // The array element used above is borrowed from recs, so it is released only after the walk.
    json_object_put(recs);

    // The state is spread over one sample per state: the current one, stored above as waiting,
    // reads 1, and running reads 0.
    EXPECT_EQ(page.at("gps_host_recorder_source_state{recorder=\"NVR \\\"1\\\"\",state=\"waiting\"}"), 1);
    EXPECT_EQ(page.at("gps_host_recorder_source_state{recorder=\"NVR \\\"1\\\"\",state=\"running\"}"), 0);
    EXPECT_EQ(page.at("gps_host_links_open"), 1);
    EXPECT_EQ(page.at("gps_host_links_queued_bytes"), 700);
    EXPECT_EQ(page.type.at("gps_host_push_to_event_seconds"), "histogram");
    EXPECT_EQ(page.at("gps_module_stats_up"), 0) << "no reply from the module";
    EXPECT_GT(page.at("process_resident_memory_bytes"), 0);
}

TEST(MetricsPage, EveryMemberOfTheModulesStatsIsOnThePageInBaseUnits)
{
    // The reply exactly as the module writes it.
    char reply[8192];
    // The module's own writer makes the reply, so a member added there is checked here with no
    // change to this test.
    ASSERT_GT(gps_write_stats_reply(reply, sizeof(reply), std::time(nullptr)), 0);
    CounterRegistry c;
    MetricsPage page = MetricsPage::parse(render_metrics(c, reply));
    expect_well_formed(page);
    EXPECT_EQ(page.at("gps_module_stats_up"), 1);

    json_object *o = json_tokener_parse(reply);
    ASSERT_NE(o, nullptr) << reply;
    size_t members = 0;
    each_integer(o, [&](const std::string &member, int64_t value) {
        // The reply's status, not a counter; it has no sample on the page.
        if (member == "ret") {
            return;
        }
        ++members;
        std::string label_value;
        const MetricEntry *entry = find_metric_entry(module_metric_entries(), member, &label_value);
        ASSERT_NE(entry, nullptr) << "get_gps_stats member " << member << " has no entry in host/metric_table.cpp";
        // The page shows the member times its entry's scale, so the expected value is worked out
        // the same way.
        EXPECT_EQ(page.at(sample_key(*entry, label_value)), static_cast<double>(value) * entry->scale) << member;
    });
    json_object_put(o);
    EXPECT_GE(members, 29u);

    // Units: microseconds and seconds given as "_us" and "_s" come out in seconds.
    page = MetricsPage::parse(render_metrics(c, "{\"ret\":0,\"worker_busy_us\":2500000,\"spool_oldest_age_s\":9}"));
    // 2500000 microseconds are 2.5 seconds; the name ends in the base unit and then "_total", as
    // this one is a counter.
    EXPECT_EQ(page.at("gps_module_worker_busy_seconds_total"), 2.5);
    EXPECT_EQ(page.type.at("gps_module_worker_busy_seconds_total"), "counter");
    EXPECT_EQ(page.at("gps_module_spool_oldest_age_seconds"), 9);
    EXPECT_EQ(page.type.at("gps_module_spool_oldest_age_seconds"), "gauge");
}

// A member without an entry gets a name made from its own: "conn.open" becomes
// gps_module_conn_open_total. Its help starts with NO_ENTRY_HELP, which is what expect_well_formed
// rejects, so a forgotten entry shows on the page but fails the tests above.
TEST(MetricsPage, AMemberWithoutAnEntryStillShowsAsACounterAndNoAnswerIsNoCounters)
{
    CounterRegistry c;
    MetricsPage page = MetricsPage::parse(
        render_metrics(c, "{\"ret\":0,\"posts_ok\":3,\"brand_new\":7,\"conn\":{\"open\":2},\"note\":\"x\"}"));
    EXPECT_EQ(page.at("gps_module_posts_ok_total"), 3);
    EXPECT_EQ(page.at("gps_module_brand_new_total"), 7);
    EXPECT_EQ(page.type.at("gps_module_brand_new_total"), "counter");
    EXPECT_EQ(page.help.at("gps_module_brand_new_total"), std::string(NO_ENTRY_HELP) + " brand_new");
    EXPECT_EQ(page.at("gps_module_conn_open_total"), 2) << "a nested member";
    EXPECT_FALSE(page.has("gps_module_ret_total"));

    // No text, a failed ret, broken JSON and JSON that is not an object all count as no answer.
    // The posts_ok of the failed reply must stay off the page too.
    for (const char *reply : {"", "{\"ret\":-1,\"posts_ok\":3}", "not json", "[1,2]"}) {
        page = MetricsPage::parse(render_metrics(c, reply));
        EXPECT_EQ(page.at("gps_module_stats_up"), 0) << reply;
        EXPECT_FALSE(page.has("gps_module_posts_ok_total")) << reply;
    }
}

TEST(MetricTable, NamesFollowThePrometheusConventions)
{
    for (auto entries : {host_metric_entries(), recorder_metric_entries(), module_metric_entries()}) {
        for (const MetricEntry &s : entries) {
            std::string name = s.name;
            const bool total = name.size() > 6 && name.compare(name.size() - 6, 6, "_total") == 0;
            // Holds both ways: counters end in "_total", and nothing else does.
            EXPECT_EQ(total, s.kind == MetricKind::counter) << name;
            EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"), std::string::npos) << name;
            // A member pattern ending in '*' must have a label, and an entry for one plain member
            // must not.
            EXPECT_EQ(std::string(s.member).back() == '*', s.label != nullptr) << s.member;
            EXPECT_FALSE(std::string(s.help).empty()) << name;
            // The text format needs backslashes and line feeds in help escaped; with neither
            // present the help can be written as it is.
            EXPECT_EQ(std::string(s.help).find_first_of("\\\n"), std::string::npos) << name;
            // Abbreviated units (promtool's list) and units that are not base units.
            for (const char *bad : {"_us_", "_ms_", "_s_", "_ns_", "_sec_", "_kb_", "_mb_", "_microseconds",
                                    "_milliseconds", "_minutes", "_hours", "_bits"}) {
                // The added "_" lets "_us_" match at the end of a name as well: "busy_us" is
                // caught as "busy_us_", while "status" is not.
                EXPECT_EQ((name + "_").find(bad), std::string::npos) << name << " has " << bad;
            }
        }
    }
}

} // namespace
