// A modest fleet through gps-host, played by gps-loadbench: 256 recorders at 10 Hz, subscribers
// to every device and to one, platform links at interval 0. Every fix becomes an event at each
// of its subscribers and a fix package at each platform link, none twice, none out of order; the
// host's and the module's counters agree with what the generator sent and the clients read.
#include <gtest/gtest.h>

#include "support/e2e_host.h"

using namespace e2e;

namespace {

TEST(LoadE2E, ModestFleetLosesNothingAndTheCountersAddUp)
{
    std::string dir = make_temp_dir();
    constexpr int RECORDERS = 256, RATE = 10, SECONDS = 4;
    std::string out;
    int status = run({build_path("tools/load/gps-loadbench"),
                      "--recorders",
                      std::to_string(RECORDERS),
                      "--rate",
                      std::to_string(RATE),
                      "--duration",
                      std::to_string(SECONDS),
                      "--subscribers-all",
                      "1",
                      "--subscribers-one",
                      "8",
                      "--platform",
                      "2",
                      "--interval",
                      "0",
                      "--drain",
                      "15",
                      "--host-threads",
                      "2",
                      "--gen-threads",
                      "1",
                      "--io-threads",
                      "1",
                      "--dir",
                      dir + "/run",
                      "--json",
                      dir + "/result.json",
                      "--check"},
                     &out, std::chrono::seconds(60));
    EXPECT_EQ(status, 0) << out;
    JsonDoc r(read_file(dir + "/result.json"));
    ASSERT_TRUE(r.ok()) << out;
    const int64_t fixes = int64_t{RECORDERS} * RATE * SECONDS;
    EXPECT_EQ(r.integer("fixes_sent"), fixes) << "the generator sends every round, late if it must";
    EXPECT_EQ(r.integer("recorder_streams_failed"), 0);
    struct Role {
        const char *name;
        int64_t expected;
    };
    for (const Role &role :
         {Role{"all", fixes}, Role{"one", 8 * fixes / RECORDERS}, Role{"platform", 2 * fixes}}) {
        SCOPED_TRACE(role.name);
        std::string p = std::string("clients.") + role.name + ".";
        EXPECT_EQ(r.integer(p + "expected"), role.expected);
        EXPECT_EQ(r.integer(p + "received"), role.expected) << out;
        EXPECT_EQ(r.integer(p + "lost"), 0);
        EXPECT_EQ(r.integer(p + "reordered"), 0);
        EXPECT_EQ(r.integer(p + "unmatched"), 0);
        EXPECT_EQ(r.integer(p + "cut"), 0);
    }
    EXPECT_TRUE(json_object_get_boolean(r.get("host_counters_add_up"))) << out;
    EXPECT_EQ(r.integer("host_counters.sent.position_event"), fixes + 8 * fixes / RECORDERS);
    EXPECT_EQ(r.integer("host_counters.sent.platform_fix"), 2 * fixes);
    EXPECT_EQ(r.integer("host_counters.links_closed_overflow"), 0);
    // The module's own counters (docs/outputs.md) tell the same story.
    ASSERT_TRUE(r.has("module_counters")) << out;
    EXPECT_TRUE(json_object_get_boolean(r.get("module_counters_add_up"))) << out;
    for (const char *name : {"items_pushed", "fixes_parsed", "events_sent", "fixes_forwarded"}) {
        EXPECT_EQ(r.integer(std::string("module_counters.") + name), fixes) << name;
    }
    EXPECT_EQ(r.integer("module_counters.items_dropped_queue_full"), 0);
    EXPECT_EQ(r.integer("host_exit"), 0);
    remove_unless_failed(dir);
}

} // namespace
