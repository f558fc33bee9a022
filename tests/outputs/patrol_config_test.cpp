// Loading of gps_patrol_config.json: which entries become patrol records, and where a faulty
// file or entry stops the loading.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gps_patrol.h"
#include "support/outputs_env.h"

namespace {

// Feeds configuration texts to init_outrange_list and compares its result, the records left in the
// list and the log with a table. Each ConfigCase gives a file text, which the test writes to
// GPS_PATROL_CONFIG_PATH inside its own working directory before loading. The records are then
// copied into Loaded values, so whole lists compare at once and in file order. A fault gives
// result 0 but does not undo the loading: the entries before it stay in the list, and the caller
// still has to free them.
struct Loaded {
    std::string id;
    int outtime;
    int outrange;
    int drift_speed;
    bool operator==(const Loaded &) const = default;
};

// GoogleTest finds this operator because it shares a namespace with Loaded; without it a mismatch
// would be printed as raw bytes.
std::ostream &operator<<(std::ostream &os, const Loaded &l)
{
    return os << "{" << l.id << ", " << l.outtime << ", " << l.outrange << ", " << l.drift_speed << "}";
}

struct ConfigCase {
    const char *legend;
    const char *file; // null: no file at all
    // 1 when the whole file was loaded, 0 after any fault, even if some records were already
    // added.
    int result;
    std::vector<Loaded> loaded;
    int level;           // of the line that reports the fault; 0 when there is none
    const char *message; // that line
};

// The id is inserted without escaping, so it must not contain quotes or backslashes. driftSpeed is
// always written; cases that leave a key out use literal text instead.
std::string entry(const std::string &id, int outtime, int outrange, int drift)
{
    return "{\"devId\":\"" + id + "\",\"supervisorTime\":" + std::to_string(outtime) +
           ",\"supervisorScope\":" + std::to_string(outrange) + ",\"driftSpeed\":" + std::to_string(drift) +
           "}";
}

// The two sides of the length limit: 63 characters and the terminating NUL fill the record's id,
// while 64 leave no room for the NUL.
const std::string ID63(63, 'i');
const std::string ID64(64, 'i');

const std::string VALID_TWO =
    "{\"patrolHosts\":[" + entry("P1", 60, 100, 1) + "," + entry("P2", 30, 50, 0) + "]}";
// 120 / 60 is exactly 2, and a driftSpeed equal to the quotient is still accepted.
const std::string DRIFT_AT_LIMIT = "{\"patrolHosts\":[" + entry("P1", 60, 120, 2) + "]}";
// 100 / 60 is about 1.67, so driftSpeed 1 passes and 2 does not. P3 is valid, so its absence from
// the result shows that loading stopped at P2 and did not merely skip it.
const std::string DRIFT_ABOVE_LIMIT = "{\"patrolHosts\":[" + entry("P1", 60, 100, 1) + "," +
                                      entry("P2", 60, 100, 2) + "," + entry("P3", 60, 100, 1) + "]}";
const std::string TIME_ZERO = "{\"patrolHosts\":[" + entry("P1", 60, 100, 1) + "," + entry("P2", 0, 100, 0) +
                              "," + entry("P3", 60, 100, 1) + "]}";
// driftSpeed is 0 here so that the scope is the only value at fault.
const std::string SCOPE_ZERO = "{\"patrolHosts\":[" + entry("P1", 60, 0, 0) + "]}";
const std::string DRIFT_NEGATIVE = "{\"patrolHosts\":[" + entry("P1", 60, 100, -1) + "]}";
const std::string ID_63 = "{\"patrolHosts\":[" + entry(ID63, 60, 100, 1) + "]}";
const std::string ID_64 =
    "{\"patrolHosts\":[" + entry("P1", 60, 100, 1) + "," + entry(ID64, 60, 100, 1) + "]}";

// The table keeps pointers into the strings above. Within one source file such objects are
// initialized in order of definition, so those strings must stay above it.
const ConfigCase CASES[] = {
    {"two valid entries", VALID_TWO.c_str(), 1, {{"P1", 60, 100, 1}, {"P2", 30, 50, 0}}, 0, nullptr},
    {"empty list", R"({"patrolHosts":[]})", 1, {}, 0, nullptr},
    {"driftSpeed absent is 0",
     R"({"patrolHosts":[{"devId":"P1","supervisorTime":60,"supervisorScope":100}]})",
     1,
     {{"P1", 60, 100, 0}},
     0,
     nullptr},
    {"driftSpeed exactly scope / time", DRIFT_AT_LIMIT.c_str(), 1, {{"P1", 60, 120, 2}}, 0, nullptr},
    {"no file", nullptr, 0, {}, LOG_LEVEL_PROGRESS, "is_error gps_patrol_config.json"},
    {"not JSON", "{patrolHosts:", 0, {}, LOG_LEVEL_PROGRESS, "is_error gps_patrol_config.json"},
    {"no patrolHosts", R"({"hosts":[]})", 0, {}, LOG_LEVEL_FAILURE, "jso_file_hosts == NULL"},
    {"patrolHosts not an array",
     R"({"patrolHosts":{"devId":"P1"}})",
     0,
     {},
     LOG_LEVEL_FAILURE,
     "!json_object_is_type(jso_file_hosts, json_type_array)"},
    {"driftSpeed 2 over 100 / 60 stops at that entry",
     DRIFT_ABOVE_LIMIT.c_str(),
     0,
     {{"P1", 60, 100, 1}},
     LOG_LEVEL_FAILURE,
     "drift_speed > (double)outrange/(double)outtime"},
    {"supervisorTime 0 stops: entries after it are not read",
     TIME_ZERO.c_str(),
     0,
     {{"P1", 60, 100, 1}},
     LOG_LEVEL_FAILURE,
     "outtime <= 0 || outrange <= 0 || drift_speed < 0"},
    {"supervisorScope 0",
     SCOPE_ZERO.c_str(),
     0,
     {},
     LOG_LEVEL_FAILURE,
     "outtime <= 0 || outrange <= 0 || drift_speed < 0"},
    {"supervisorTime absent",
     R"({"patrolHosts":[{"devId":"P1","supervisorScope":100}]})",
     0,
     {},
     LOG_LEVEL_FAILURE,
     "outtime <= 0 || outrange <= 0 || drift_speed < 0"},
    {"negative driftSpeed",
     DRIFT_NEGATIVE.c_str(),
     0,
     {},
     LOG_LEVEL_FAILURE,
     "outtime <= 0 || outrange <= 0 || drift_speed < 0"},
    {"devId absent",
     R"({"patrolHosts":[{"supervisorTime":60,"supervisorScope":100}]})",
     0,
     {},
     LOG_LEVEL_FAILURE,
     "id == NULL"},
    {"devId not a string",
     R"({"patrolHosts":[{"devId":7,"supervisorTime":60,"supervisorScope":100}]})",
     0,
     {},
     LOG_LEVEL_FAILURE,
     "id == NULL"},
    {"devId of 63 characters fits", ID_63.c_str(), 1, {{ID63, 60, 100, 1}}, 0, nullptr},
    {"devId of 64 characters stops",
     ID_64.c_str(),
     0,
     {{"P1", 60, 100, 1}},
     LOG_LEVEL_FAILURE,
     "strlen(id) >= GPS_PATROL_ID_LEN"},
};

class PatrolConfigTest : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(PatrolConfigTest, LoadsTheValidEntriesUpToTheFirstFault)
{
    const ConfigCase &c = GetParam();
    gps_test::ScopedWorkDir dir;
    if (c.file != nullptr) {
        gps_test::write_file(GPS_PATROL_CONFIG_PATH, c.file);
    }
    gps_test::LogCapture log;
    adt_dlist_t *list = adt_dlist_create(sizeof(patrol *));
    ASSERT_NE(list, nullptr);

    EXPECT_EQ(init_outrange_list(list), c.result) << c.legend;

    std::vector<Loaded> loaded;
    // The walk takes no list lock because only this thread uses the list.
    for (adt_dlist_node_t *node = adt_dlist_head(list); node != nullptr; node = adt_dlist_next(node)) {
        // The list stores pointers to records, so a node's data is the address of a pointer and
        // needs one more dereference.
        const patrol *p = *static_cast<patrol **>(adt_dlist_getdata(node));
        loaded.push_back({p->id, p->outtime, p->outrange, p->drift_speed});
        // A loaded record must start without a previous fix, distance or alarm, or its first
        // window would be measured from leftover values.
        EXPECT_EQ(p->last_time, 0);
        EXPECT_EQ(p->last_lon, 0.0);
        EXPECT_EQ(p->last_lat, 0.0);
        EXPECT_EQ(p->elapsed, 0);
        EXPECT_EQ(p->distance, 0.0);
        EXPECT_EQ(p->drift_alarm, 0);
    }
    EXPECT_EQ(loaded, c.loaded) << c.legend;
    if (c.message != nullptr) {
        EXPECT_EQ(log.count(c.level, c.message), 1) << c.legend;
    } else {
        // The message is evaluated only when the check fails, that is when there is a line, so
        // index 0 is never read from an empty log.
        EXPECT_TRUE(log.lines().empty()) << c.legend << ": " << log.lines()[0].message;
    }
    gps_patrol_list_free(list);
}

INSTANTIATE_TEST_SUITE_P(Files, PatrolConfigTest, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<ConfigCase> &param_info) {
                             return "case" + std::to_string(param_info.index);
                         });

TEST(PatrolConfig, NullListIsRefused)
{
    gps_test::LogCapture log;
    // A missing file would also give 0, so the logged condition is what shows that the null list
    // was the reason.
    EXPECT_EQ(init_outrange_list(nullptr), 0);
    EXPECT_TRUE(log.contains(LOG_LEVEL_FAILURE, "list == NULL"));
}

// The example shipped in examples/ (and the package) loads whole.
TEST(PatrolConfig, TheShippedExampleLoadsWhole)
{
    std::ifstream in(std::string(GPS_SOURCE_DIR) + "/examples/gps_patrol_config.json");
    std::stringstream text;
    text << in.rdbuf();
    // If the example cannot be opened, nothing is inserted into the stream, and the test stops
    // here instead of blaming the loader.
    ASSERT_FALSE(text.str().empty());
    gps_test::ScopedWorkDir dir;
    gps_test::write_file(GPS_PATROL_CONFIG_PATH, text.str());
    gps_test::LogCapture log;
    adt_dlist_t *list = adt_dlist_create(sizeof(patrol *));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(init_outrange_list(list), 1);
    size_t n = 0;
    for (adt_dlist_node_t *node = adt_dlist_head(list); node != nullptr; node = adt_dlist_next(node)) {
        ++n;
    }
    // The count is tied to the shipped example: adding or removing an entry there means changing
    // it here.
    EXPECT_EQ(n, 2u);
    EXPECT_TRUE(log.lines().empty()) << log.lines()[0].message;
    gps_patrol_list_free(list);
}

} // namespace
