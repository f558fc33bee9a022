// The module's shell driven through the stand-in: start and stop, the event kinds, the package
// codes, the login kinds and the failure table. The other parts' operations are replaced by a
// recording table, so each case shows exactly what the shell handed on.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "death_pattern.h"
#include "gps_login.h"
#include "gps_module.h"
#include "mp_wire.h"
#include "ms_host.h"
#include "raw_package.h"
#include "test_platform.h"

namespace {
using module_test::raw_attr;
using module_test::raw_package;
using module_test::text_bytes;
using module_test::u16_bytes;

// One call the shell made into another part.
struct call {
    std::string op;
    // The login operations fill in link, while the request handlers and link_release fill in
    // record. The other one stays null, which shows which of the two the shell passed.
    mslink_t *link = nullptr;
    gpslink *record = nullptr;
    uint8_t code = 0;
    std::string text;     // the device id of a login, or a push text
    int bound_module = 0; // ms_bound_module() at the time of the call
};

// Holds the calls until a test takes them, and decides what the two start operations return: 1 for
// success, 0 for the failure cases. Adding and taking both lock, so a call from another thread
// would not corrupt the list.
struct recorder {
    std::mutex mutex;
    std::vector<call> calls;
    int link_table_result = 1;
    int sender_result = 1;

    void add(call c)
    {
        // Sampled while the shell is still inside the operation, which is how the tests prove the
        // order of binding against starting and stopping the sender. Sampling later would show
        // just the final state.
        c.bound_module = ms_bound_module();
        std::lock_guard<std::mutex> guard(mutex);
        calls.push_back(std::move(c));
    }
    std::vector<call> take()
    {
        std::lock_guard<std::mutex> guard(mutex);
        // Moves the list out under the lock and leaves it empty, so each take() returns what
        // happened since the last one. Tests also call it merely to discard calls.
        return std::move(calls);
    }
};
// Global because the table below holds plain function pointers: its lambdas cannot capture, so
// they need a fixed place to record to.
recorder g_rec;

std::string login_dev_id(package *pkg)
{
    MpAttrData *a = mp_get_attr(pkg, MP_ATTR_DEVID);
    return a != nullptr ? std::string(reinterpret_cast<const char *>(mp_attr_data(a)))
                        : std::string("<none>");
}

void record_login(const char *op, mslink_t *link, package *pkg)
{
    // Reads the package during the call and keeps copies of its code and id, so the record does
    // not depend on how long the package lives.
    g_rec.add(call{op, link, nullptr, pkg->head[MP_HEAD_CODE], login_dev_id(pkg)});
}

// Filled by position, so the entries must follow the member order of gps_module_calls. Two
// neighbours with the same signature, such as the login operations, could be swapped without a
// compile error.
const gps_module_calls kRecording = {
    [] {
        g_rec.add(call{"link_table_start"});
        return g_rec.link_table_result;
    },
    [] {
        g_rec.add(call{"sender_init"});
        return g_rec.sender_result;
    },
    [] { g_rec.add(call{"sender_cleanup"}); },
    [](mslink_t *l, package *p) { record_login("login_gps", l, p); },
    [](mslink_t *l, package *p) { record_login("login_platform", l, p); },
    [](mslink_t *l, package *p) { record_login("login_device", l, p); },
    [](gpslink *r, package *p) {
        g_rec.add(call{"deal_send_req", nullptr, r, p->head[MP_HEAD_CODE]});
    },
    [](gpslink *r, package *p) {
        g_rec.add(call{"deal_cmd_req", nullptr, r, p->head[MP_HEAD_CODE]});
    },
    [](const char *text) {
        // A std::string cannot be built from a null pointer, so null is recorded as a marker that
        // a test can compare.
        g_rec.add(call{"deal_push_msg", nullptr, nullptr, 0, text != nullptr ? text : "<null>"});
        return 1;
    },
    [](gpslink *r) {
        g_rec.add(call{"link_release", nullptr, r});
        return 1;
    },
};

// Reduces calls to their names, in order, so one comparison covers which operations ran, how often
// and in what sequence.
std::vector<std::string> ops(const std::vector<call> &calls)
{
    std::vector<std::string> out;
    for (const call &c : calls) {
        out.push_back(c.op);
    }
    return out;
}

// The shell with recorded calls, not started.
struct Shell : ::testing::Test {
    gps_test::ScopedFaultReset faults;
    gps_test::LogCapture log;
    // echo: the lines also reach standard error, where a death test reads them.
    explicit Shell(bool echo = false) : log(echo)
    {
        // The recorder outlives each test, so calls and results left by the previous one are
        // cleared before the table is installed.
        g_rec.take();
        g_rec.link_table_result = 1;
        g_rec.sender_result = 1;
        gps_module_use_calls(&kRecording);
    }
    ~Shell() override
    {
        // Unbinds even if a test failed half-way and left the module bound. This comes before the
        // real operations return, so that no event can reach them between the two steps.
        ms_bind_client_event(MODULE_GPS, nullptr);
        gps_module_use_calls(nullptr);
    }
};

// The shell started, with recorded calls.
struct Running : Shell {
    gps_test::TestLink link;
    gpslink record; // stands for the record a login would have stored as user data
    explicit Running(bool echo = false) : Shell(echo)
    {
        // EXPECT, because ASSERT returns from the function and cannot be used in a constructor.
        // The calls and lines of the start are then dropped, so a test sees its own alone.
        EXPECT_EQ(gps_startup(), 1);
        g_rec.take();
        log.clear();
    }
    // Runs before Shell's destructor, so the stop still goes to the recording table and not to the
    // real sender.
    ~Running() override { gps_cleanup(); }
};

// Death tests re-run the test binary for the one test, so that no thread of this process is
// copied half-way into the child.
struct RunningDeathTest : Running {
    RunningDeathTest() : Running(true) {}
    static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
struct ShellDeathTest : Shell {
    ShellDeathTest() : Shell(true) {}
    static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// A fatal line as the log writes it to standard error.
std::string fatal_line(const std::string &message)
{
    // The message becomes part of a regular expression, so callers must escape its parentheses.
    // The level and the file are fixed here.
    return "\\[5\\] gps_module\\.cpp:" GPS_DEATH_NUMBER " " + message + "\n";
}
} // namespace

TEST_F(Shell, StartRunsTheLinkTableThenTheSenderThenBinds)
{
    ASSERT_EQ(gps_startup(), 1);
    auto calls = g_rec.take();
    EXPECT_EQ(ops(calls), (std::vector<std::string>{"link_table_start", "sender_init"}));
    // Index 1 is sender_init: the value was recorded inside that call, not read now.
    EXPECT_EQ(calls[1].bound_module, -1); // no event can arrive before the sender runs
    EXPECT_EQ(ms_bound_module(), MODULE_GPS);
    EXPECT_TRUE(log.lines().empty());

    ASSERT_EQ(gps_cleanup(), 1);
    calls = g_rec.take();
    // The stop has a single operation: nothing is called to undo link_table_start.
    EXPECT_EQ(ops(calls), (std::vector<std::string>{"sender_cleanup"}));
    EXPECT_EQ(calls[0].bound_module, -1); // unbound before the sender stops
    EXPECT_EQ(ms_bound_module(), -1);
}

TEST_F(Shell, StartAfterCleanupStartsAgain)
{
    ASSERT_EQ(gps_startup(), 1);
    ASSERT_EQ(gps_cleanup(), 1);
    g_rec.take();
    ASSERT_EQ(gps_startup(), 1);
    // The link table is started again although no stop undid it, so that operation has to bear
    // being called repeatedly.
    EXPECT_EQ(ops(g_rec.take()), (std::vector<std::string>{"link_table_start", "sender_init"}));
    EXPECT_EQ(ms_bound_module(), MODULE_GPS);
    EXPECT_EQ(gps_cleanup(), 1);
}

// Each row fails one step. The expected calls show that the start ends at the first failure:
// without the link table the sender is not tried, and a sender that failed is not cleaned up.
TEST_F(Shell, StartFailuresReturnZeroAndLeaveTheHandlerUnbound)
{
    struct row {
        const char *legend;
        int link_table, sender;
        const char *message;
        std::vector<std::string> calls;
    } rows[] = {
        {"link table lock", 0, 1, "os_mutex_init() failed", {"link_table_start"}},
        {"sender", 1, 0, "!gps_sender_init()", {"link_table_start", "sender_init"}},
    };
    for (const row &r : rows) {
        g_rec.link_table_result = r.link_table;
        g_rec.sender_result = r.sender;
        log.clear();
        EXPECT_EQ(gps_startup(), 0) << r.legend;
        EXPECT_EQ(ops(g_rec.take()), r.calls) << r.legend;
        EXPECT_EQ(ms_bound_module(), -1) << r.legend;
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u) << r.legend;
        EXPECT_EQ(lines[0].level, 2) << r.legend;
        EXPECT_EQ(lines[0].message, r.message) << r.legend;
        EXPECT_EQ(lines[0].file, "gps_module.cpp") << r.legend;
        // No event reaches the module.
        gps_test::TestLink link;
        link.read(gps_test::login_request("x", 2));
        // Kind 4 ends the process when the module is bound, so merely getting past this line is
        // already part of the check.
        ms_deliver_event(link.link(), 4, nullptr); // would be fatal if it arrived
        EXPECT_TRUE(g_rec.take().empty()) << r.legend;
        EXPECT_FALSE(log.contains(2, "default")) << r.legend;
    }
}

TEST_F(ShellDeathTest, BindFailureEndsTheProcess)
{
    // The failure is armed inside the statement, so it applies in the child process. Armed
    // outside, it would hit the next bind in this process, which is the one in the fixture's
    // destructor.
    EXPECT_EXIT(
        {
            ms_fail_next_bind(1);
            gps_startup();
        },
        ::testing::ExitedWithCode(1),
        fatal_line("!ms_bind_client_event\\(MODULE_GPS, on_gps_module_event\\)"));
}

TEST_F(RunningDeathTest, UnbindFailureEndsTheProcess)
{
    // The fixture has to bind successfully in the child first, so the failure is armed just before
    // the stop. This process stays bound and is stopped normally by the fixture.
    EXPECT_EXIT(
        {
            ms_fail_next_bind(1);
            gps_cleanup();
        },
        ::testing::ExitedWithCode(1), fatal_line("!ms_bind_client_event\\(MODULE_GPS, NULL\\)"));
}

TEST_F(RunningDeathTest, EventKindOutsideTheTableEndsTheProcess)
{
    // 4 is the first value past the known kinds, and -1 checks the other side. Each value needs
    // its own child, since the first fatal event ends it.
    for (int ev : {4, 5, -1, 1000}) {
        EXPECT_EXIT(ms_deliver_event(link.link(), ev, nullptr), ::testing::ExitedWithCode(1),
                    fatal_line("ev != MS_CLIENT_EV_READ"))
            << "kind " << ev;
    }
}

TEST_F(RunningDeathTest, ReadEventWithoutPackageEndsTheProcess)
{
    // Unlike a push without text, which is passed on to its handler, a read without a package is
    // fatal in the shell itself.
    EXPECT_EXIT(ms_deliver_event(link.link(), MS_CLIENT_EV_READ, nullptr), ::testing::ExitedWithCode(1),
                fatal_line("package == NULL"));
}

TEST_F(Running, EventKindZeroDoesNothing)
{
    // With a record on the link, a shell that mistook kind 0 for a close would show up as a
    // link_release.
    mslink_set_udata(link.link(), &record);
    ms_deliver_event(link.link(), MS_CLIENT_EV_NONE, &record);
    // Null for both link and argument: the kind is settled before either is used.
    ms_deliver_event(nullptr, MS_CLIENT_EV_NONE, nullptr);
    EXPECT_TRUE(g_rec.take().empty());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(Running, PushHandsTheTextOnWithoutLookingAtTheLink)
{
    ms_deliver_push("{\"cmd\":\"gps_info\",\"param\":{}}");
    ms_deliver_event(nullptr, MS_CLIENT_EV_PUSH, nullptr); // a null text is the handler's to check
    auto calls = g_rec.take();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].op, "deal_push_msg");
    EXPECT_EQ(calls[0].text, "{\"cmd\":\"gps_info\",\"param\":{}}");
    EXPECT_EQ(calls[1].text, "<null>");
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(Running, CloseReleasesTheLinksRecordIfItHasOne)
{
    // A separate link, because the fixture's own one is needed open for the second half.
    gps_test::TestLink without;
    without.close(); // never logged in: nothing happens
    EXPECT_TRUE(g_rec.take().empty());
    mslink_set_udata(link.link(), &record);
    // The close event carries no record. The shell finds it through the link's user data, hence
    // the comparison with the address stored above.
    link.close();
    auto calls = g_rec.take();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].op, "link_release");
    EXPECT_EQ(calls[0].record, &record);
    gps_link_closed(nullptr); // ignored
    EXPECT_TRUE(g_rec.take().empty());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(Running, PackageCodesDispatchWithTheLinksRecord)
{
    struct row {
        uint8_t code;
        const char *op; // nullptr: ignored
    } rows[] = {
        {MP_CODE_SEND_REQ, "deal_send_req"},
        {MP_CODE_CMD_REQ, "deal_cmd_req"},
        {0, nullptr},
        {MP_CODE_LOGIN_ACCEPT, nullptr},
        {MP_CODE_SEND_RES, nullptr},
        {MP_CODE_CMD_RET, nullptr},
        {14, nullptr},
        {255, nullptr},
    };
    // The same table runs without and with a record, which shows that the shell does not filter
    // requests from links that have not logged in.
    for (gpslink *rec : {static_cast<gpslink *>(nullptr), &record}) {
        mslink_set_udata(link.link(), rec);
        for (const row &r : rows) {
            ASSERT_TRUE(link.read(raw_package(r.code, {{MP_ATTR_DATA, text_bytes("{}")}}))) << int(r.code);
            auto calls = g_rec.take();
            if (r.op == nullptr) {
                EXPECT_TRUE(calls.empty()) << "code " << int(r.code);
                continue;
            }
            ASSERT_EQ(calls.size(), 1u) << "code " << int(r.code);
            EXPECT_EQ(calls[0].op, r.op);
            EXPECT_EQ(calls[0].record, rec); // null for a link without a record: the handler checks it
            EXPECT_EQ(calls[0].code, r.code);
        }
    }
    // Package codes the shell does not handle are dropped silently, whereas a login of an unknown
    // kind is logged.
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(Running, LoginKindsChooseTheHandshake)
{
    // The refused kinds include 0x800A and 0x800C, the neighbours of the GPS kind 0x800B, so a
    // range test in place of exact matches would fail here.
    struct row {
        uint16_t kind;
        const char *op; // nullptr: "default" is logged
    } rows[] = {
        {MP_LOGIN_DEVICE, "login_device"},
        {MP_LOGIN_GPS, "login_gps"},
        {MP_LOGIN_PLATFORM, "login_platform"},
        {0, nullptr},
        {2, nullptr},
        {0x800A, nullptr},
        {0x800C, nullptr},
        {0x2080, nullptr}, // 0x8020 with its bytes swapped
        {0xFFFF, nullptr},
    };
    for (const row &r : rows) {
        log.clear();
        ASSERT_TRUE(link.read(gps_test::login_request("NVR-0001", r.kind)));
        auto calls = g_rec.take();
        if (r.op == nullptr) {
            EXPECT_TRUE(calls.empty()) << "kind " << r.kind;
            ASSERT_EQ(log.lines().size(), 1u) << "kind " << r.kind;
            EXPECT_TRUE(log.contains(2, "default")) << "kind " << r.kind;
            continue;
        }
        ASSERT_EQ(calls.size(), 1u) << "kind " << r.kind;
        EXPECT_EQ(calls[0].op, r.op);
        // Logins get the link and not a record, since the record is what a successful login stores
        // on it.
        EXPECT_EQ(calls[0].link, link.link());
        EXPECT_EQ(calls[0].text, "NVR-0001");
        EXPECT_TRUE(log.lines().empty()) << "kind " << r.kind;
    }
    EXPECT_EQ(link.sent_count(), 0u); // the shell itself answers nothing
}

TEST_F(Running, MalformedLoginRequestsAreLoggedAndNotAnswered)
{
    // Small builders, so that a row can leave out an attribute or give it any length, which
    // login_request() does not offer.
    auto kind = [](std::vector<uint8_t> data) { return raw_attr{MP_ATTR_LOGIN_KIND, std::move(data)}; };
    auto id = [](std::vector<uint8_t> data) { return raw_attr{MP_ATTR_DEVID, std::move(data)}; };
    struct row {
        const char *legend;
        std::vector<raw_attr> attrs;
        const char *message; // nullptr: handed to login_gps
    } rows[] = {
        {"no login kind", {id(text_bytes("GPS-SERVER-01"))}, "login_kind == NULL"},
        {"login kind of 1 byte",
         {id(text_bytes("GPS-SERVER-01")), kind({0x0B})},
         "mp_attr_data_len(login_kind) < 2"},
        {"empty login kind", {id(text_bytes("GPS-SERVER-01")), kind({})}, "mp_attr_data_len(login_kind) < 2"},
        {"no device id", {kind(u16_bytes(MP_LOGIN_GPS))}, "dev_id == NULL"},
        {"device id without NUL",
         {id(text_bytes("GPS-SERVER-01", false)), kind(u16_bytes(MP_LOGIN_GPS))},
         "memchr(dev_id, 0, dev_id_len) == NULL"},
        {"empty device id", {id({}), kind(u16_bytes(MP_LOGIN_GPS))}, "memchr(dev_id, 0, dev_id_len) == NULL"},
        {"login kind longer than 2 bytes",
         {id(text_bytes("GPS-SERVER-01")), kind({0x0B, 0x80, 0x55, 0x66})},
         nullptr},
        {"empty device id text", {id(text_bytes("")), kind(u16_bytes(MP_LOGIN_GPS))}, nullptr},
    };
    // Two pairs are easy to confuse. An id attribute of no bytes has no NUL and is refused, while
    // empty text is one NUL byte and passes. A kind of one byte is refused, while of the four
    // bytes 0B 80 55 66 the first two are read as 0x800B and the rest ignored.
    for (const row &r : rows) {
        log.clear();
        ASSERT_TRUE(link.read(raw_package(MP_CODE_LOGIN_REQ, r.attrs))) << r.legend;
        auto calls = g_rec.take();
        if (r.message == nullptr) {
            ASSERT_EQ(calls.size(), 1u) << r.legend;
            EXPECT_EQ(calls[0].op, "login_gps") << r.legend;
            EXPECT_TRUE(log.lines().empty()) << r.legend;
            continue;
        }
        EXPECT_TRUE(calls.empty()) << r.legend;
        auto lines = log.lines();
        // Exactly one line: the checks stop at the first failure, so one bad login does not log
        // several reasons.
        ASSERT_EQ(lines.size(), 1u) << r.legend;
        EXPECT_EQ(lines[0].level, 2) << r.legend;
        EXPECT_EQ(lines[0].message, r.message) << r.legend;
    }
    // A login of an unknown kind is refused as "default" before its device id is looked at.
    log.clear();
    // Kind 7 comes without a device id. If the id were checked first, the line would be "dev_id ==
    // NULL" instead.
    ASSERT_TRUE(link.read(raw_package(MP_CODE_LOGIN_REQ, {kind(u16_bytes(7))})));
    EXPECT_TRUE(g_rec.take().empty());
    EXPECT_EQ(log.count(2, "default"), 1);
    EXPECT_EQ(link.sent_count(), 0u);
}

TEST_F(Running, LoginDispatchChecksItsArguments)
{
    std::vector<uint8_t> bytes = gps_test::login_request("GPS-SERVER-01", MP_LOGIN_GPS);
    package pkg{};
    ASSERT_EQ(mp_decode(bytes.data(), bytes.size(), &pkg), MP_DECODE_OK);
    // Called directly, because a read event without a package would end the process before getting
    // this far. Here either null is logged at level 2 and the call returns.
    gps_deal_login_req(nullptr, &pkg);
    gps_deal_login_req(link.link(), nullptr);
    EXPECT_TRUE(g_rec.take().empty());
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, 2);
    EXPECT_EQ(lines[0].message, "mslink == NULL");
    EXPECT_EQ(lines[1].level, 2);
    EXPECT_EQ(lines[1].message, "package == NULL");
}

TEST_F(Running, NoEventReachesTheModuleAfterCleanup)
{
    // Gives the close below something to release, so its absence from the recorded calls means
    // that the event was dropped.
    mslink_set_udata(link.link(), &record);
    ASSERT_EQ(gps_cleanup(), 1);
    g_rec.take();
    // Taken as a baseline after the stop, so that the difference counts just the events that
    // follow.
    unsigned long dropped = ms_dropped_events();
    link.read(gps_test::login_request("GPS-SERVER-01", MP_LOGIN_GPS));
    link.read(gps_test::login_request("x", 2));
    link.read(gps_test::send_request());
    ms_deliver_push("{}");
    ms_deliver_event(link.link(), 4, nullptr); // would end the process if it arrived
    link.close();
    EXPECT_EQ(ms_dropped_events(), dropped + 6);
    EXPECT_TRUE(g_rec.take().empty());
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(mslink_get_udata(link.link()), &record); // the link's record stays as it was
    ASSERT_EQ(gps_startup(), 1);                       // for the fixture's cleanup
}
