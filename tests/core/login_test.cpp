// The login handshakes and the send request, driven as a peer drives them: login and send
// requests read on a link, answers read back from what the link was sent.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "death_pattern.h"
#include "gps_login.h"
#include "ms_host.h"
#include "os_faults.h"
#include "support/core_fixture.h"

namespace {

using core_test::CoreTest;
using core_test::host_list_of;
using core_test::local_devid;
using core_test::platform_links;
using core_test::record_of;
using gps_test::DecodedPackage;
using gps_test::login_request;
using gps_test::send_request;
using gps_test::TestLink;

using LoginTest = CoreTest;

// Checks for exactly one package since the last clear_sent(), an accept that echoes both sequence
// bytes and carries 100 zero bytes of login data. A failed ASSERT only leaves this helper; the
// calling test goes on.
void expect_accept(const TestLink &link, uint8_t seq_hi, uint8_t seq_lo)
{
    const auto sent = link.sent();
    ASSERT_EQ(sent.size(), 1u);
    const DecodedPackage &p = sent[0];
    EXPECT_EQ(p.code(), MP_CODE_LOGIN_ACCEPT);
    EXPECT_EQ(p.head(MP_HEAD_SEQ_HI), seq_hi);
    EXPECT_EQ(p.head(MP_HEAD_SEQ_LO), seq_lo);
    EXPECT_EQ(p.attr(MP_ATTR_LOGIN_DATA), std::vector<uint8_t>(100, 0));
}

// The reject carries the server's own id, not the one the peer asked for. A link that has already
// been answered needs clear_sent() first, or the count of one fails.
void expect_reject(const TestLink &link, uint32_t code)
{
    const auto sent = link.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].code(), MP_CODE_LOGIN_REJECT);
    EXPECT_EQ(sent[0].u32(MP_ATTR_REJECT), code);
    EXPECT_EQ(sent[0].text(MP_ATTR_DEVID), local_devid());
}

struct AcceptCase {
    const char *name;
    uint16_t kind;
    bool local_id; // the request names the local id (else "NVR-7")
    int32_t type;
};

class LoginAcceptTest : public CoreTest, public ::testing::WithParamInterface<AcceptCase> {};

// Follows one login through its life: the answer, the record and the lists it joins, then the
// close that must undo them all. The bytes 0xA5 and 0x3C differ, so a swapped echo would fail.
TEST_P(LoginAcceptTest, AcceptedWithEchoedHeadAndZeroLoginData)
{
    const AcceptCase &c = GetParam();
    TestLink link;
    link.read(login_request(c.local_id ? local_devid() : "NVR-7", c.kind, 0xA5, 0x3C));
    expect_accept(link, 0xA5, 0x3C);
    gpslink *rec = record_of(link);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->type.load(), c.type);
    // An accepted login is only ACCEPTING; the peer's send request moves it on to ESTABLISHED.
    EXPECT_EQ(rec->status.load(), GPS_LINK_STATUS_ACCEPTING);
    EXPECT_EQ(rec->mslink.load(), link.link());
    EXPECT_EQ(gps_link_count(), 1u);
    EXPECT_EQ(platform_links(), c.type == GPS_LINK_TYPE_LOGIN_PLATFORM ? std::vector<mslink_t *>{link.link()}
                                                                       : std::vector<mslink_t *>{});
    if (c.type == GPS_LINK_TYPE_LOGIN_DEVICE) {
        EXPECT_STREQ(rec->dev_id, "NVR-7");
        EXPECT_EQ(host_list_of("NVR-7"), std::vector<gpslink *>{rec});
    }
    link.close();
    EXPECT_EQ(gps_link_count(), 0u);
    EXPECT_TRUE(platform_links().empty());
    EXPECT_TRUE(host_list_of("NVR-7").empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, LoginAcceptTest,
                         ::testing::Values(AcceptCase{"gps", MP_LOGIN_GPS, true, GPS_LINK_TYPE_LOGIN_GPS},
                                           AcceptCase{"platform", MP_LOGIN_PLATFORM, true,
                                                      GPS_LINK_TYPE_LOGIN_PLATFORM},
                                           AcceptCase{"device", MP_LOGIN_DEVICE, false,
                                                      GPS_LINK_TYPE_LOGIN_DEVICE}),
                         core_test::case_name<AcceptCase>);

struct MismatchCase {
    const char *name;
    uint16_t kind;
    // A function rather than text, so local_devid() is called while the test runs and not when the
    // table of cases is built, before any fixture is set up.
    std::string (*id)();
};

class LoginMismatchTest : public CoreTest, public ::testing::WithParamInterface<MismatchCase> {};

// Covers only the gps and platform kinds, because a device login's id is not compared with the
// local one. The refused peer is told the local id, the log keeps the id it sent, and no record
// remains.
TEST_P(LoginMismatchTest, RejectedWithTheLocalId)
{
    const MismatchCase &c = GetParam();
    const std::string id = c.id();
    TestLink link;
    link.read(login_request(id, c.kind));
    expect_reject(link, GPS_REJECT_DEVID_MISMATCH);
    EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "login error  dev_id = " + id));
    EXPECT_EQ(record_of(link), nullptr);
    EXPECT_EQ(gps_link_count(), 0u);
}

std::string lower_local() // differs from the local id only in letter case
{
    std::string id = local_devid();
    for (char &ch : id) {
        // tolower() is undefined for negative values other than EOF, and char may be signed, hence
        // the step through unsigned char.
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    return id;
}

// The prefix row drops the last character of the local id and the empty row drops them all: a
// comparison over only the received length would accept both.
INSTANTIATE_TEST_SUITE_P(
    Ids, LoginMismatchTest,
    ::testing::Values(MismatchCase{"gps_other", MP_LOGIN_GPS, [] { return std::string("OTHER-SERVER"); }},
                      MismatchCase{"platform_other", MP_LOGIN_PLATFORM, [] { return std::string("x"); }},
                      MismatchCase{"gps_case", MP_LOGIN_GPS, lower_local},
                      MismatchCase{"platform_prefix", MP_LOGIN_PLATFORM,
                                   [] { return local_devid().substr(0, local_devid().size() - 1); }},
                      MismatchCase{"gps_empty", MP_LOGIN_GPS, [] { return std::string(); }}),
    core_test::case_name<MismatchCase>);

TEST(LoginCaseCheck, LocalIdHasLetters)
{
    // The letter-case row above only means something if the local id has upper-case letters.
    EXPECT_NE(lower_local(), local_devid());
}

// Four ways a local login ends without an answer. Each block closes its link as the scope ends, so
// the next starts with no record held; the log is cleared only once per kind.
TEST_F(LoginTest, LocalServiceLoginFailuresGetNoAnswer)
{
    for (uint16_t kind : {MP_LOGIN_GPS, MP_LOGIN_PLATFORM}) {
        SCOPED_TRACE(kind);
        log_.clear();
        {
            // Local id unavailable.
            TestLink link;
            // Built before the failure is armed, so that the login, not local_devid() here, meets
            // it.
            const auto request = login_request(local_devid(), kind);
            ms_fail_next_local_devid(1);
            link.read(request);
            EXPECT_EQ(link.sent_count(), 0u);
            EXPECT_EQ(record_of(link), nullptr);
            // The line carries what the failed call left in local_id: nothing.
            EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "!ms_get_local_devid:"));
        }
        {
            // The reject cannot be sent.
            TestLink link;
            link.fail_sends(true);
            link.read(login_request("OTHER", kind));
            EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "!ms_send_package"));
            EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "!reject_req_res"));
            EXPECT_FALSE(log_.contains_text("login error"));
        }
        {
            // The accept cannot be sent: the record goes again.
            TestLink link;
            link.fail_sends(true);
            link.read(login_request(local_devid(), kind));
            EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "!ms_send_package"));
            EXPECT_EQ(record_of(link), nullptr);
            EXPECT_EQ(gps_link_count(), 0u);
            EXPECT_TRUE(platform_links().empty());
        }
        {
            // A second login on a logged-in link.
            TestLink link;
            link.read(login_request(local_devid(), kind));
            gpslink *first = record_of(link);
            link.clear_sent();
            link.read(login_request(local_devid(), kind));
            EXPECT_EQ(link.sent_count(), 0u);
            EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "mslink_get_udata(mslink) != NULL"));
            EXPECT_EQ(record_of(link), first);
            EXPECT_EQ(gps_link_count(), 1u);
        }
        EXPECT_EQ(gps_link_count(), 0u);
    }
}

// Takes every link record first, with no link behind it, so that all three logins fail in the same
// allocation but differ in the answer: silence for gps and platform, a bind reject for the device.
// Three failure lines are therefore expected.
TEST_F(LoginTest, FullTableGetsNoAnswerForLocalServiceAndARejectForADevice)
{
    std::vector<gpslink *> held;
    for (int i = 0; i < MAX_LINK_NUM; ++i) {
        held.push_back(gps_link_alloc(nullptr));
    }
    for (uint16_t kind : {MP_LOGIN_GPS, MP_LOGIN_PLATFORM}) {
        TestLink link;
        link.read(login_request(local_devid(), kind));
        EXPECT_EQ(link.sent_count(), 0u) << kind;
        EXPECT_EQ(record_of(link), nullptr) << kind;
    }
    TestLink device;
    device.read(login_request("NVR-1", MP_LOGIN_DEVICE));
    expect_reject(device, GPS_REJECT_BIND_FAILED);
    EXPECT_EQ(log_.count(LOG_LEVEL_FAILURE, "gpslink == NULL"), 3);
    EXPECT_EQ(gps_link_count(), static_cast<uint32_t>(MAX_LINK_NUM));
    for (gpslink *l : held) {
        gps_link_release(l);
    }
}

// Device logins that cannot be bound: a rejection with 0x1000005, no record left behind.
struct BindFailCase {
    const char *name;
    std::string dev_id;
    void (*arrange)();
    std::vector<std::string> log; // the level 2 lines, in order
};

class DeviceBindFailTest : public CoreTest, public ::testing::WithParamInterface<BindFailCase> {};

// The counts are read after arrange(), so records it registers do not look like the login's doing.
// The log must match line for line: the cause comes first, then each caller reporting the failure
// in turn, as in "dev == NULL" followed by "!gps_bind_device".
TEST_P(DeviceBindFailTest, RejectedAndReleased)
{
    const BindFailCase &c = GetParam();
    c.arrange();
    log_.clear();
    const uint32_t before = gps_link_count();
    const int devices = gps_registry_count();
    TestLink link;
    link.read(login_request(c.dev_id, MP_LOGIN_DEVICE));
    expect_reject(link, GPS_REJECT_BIND_FAILED);
    std::vector<std::string> logged;
    for (const auto &line : log_.lines()) {
        if (line.level == LOG_LEVEL_FAILURE) {
            logged.push_back(line.message);
        }
    }
    EXPECT_EQ(logged, c.log);
    EXPECT_EQ(record_of(link), nullptr);
    EXPECT_EQ(gps_link_count(), before);
    EXPECT_EQ(gps_registry_count(), devices);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceBindFailTest,
    ::testing::Values(
        BindFailCase{"registry_full", "NEW-DEVICE", core_test::fill_registry,
                     {"device_num >= MAX_DVR_NUM ", "dev == NULL", "!gps_bind_device"}},
        BindFailCase{"id_of_60", std::string(60, 'L'), [] {},
                     {"strlen(id) >= GPS_DEVICE_ID_LEN (60)", "dev == NULL", "!gps_bind_device"}},
        BindFailCase{"id_of_200", std::string(200, 'L'), [] {},
                     {"strlen(id) >= GPS_DEVICE_ID_LEN (200)", "dev == NULL", "!gps_bind_device"}},
        BindFailCase{"host_list_refuses", "NVR-1", [] {
                         // Registered in advance, so the login has no device to add, the device
                         // count can stay unchanged, and the fault strikes the step that puts the
                         // link in the host list.
                         gps_sender_add_dev("NVR-1");
                         os_fault_set(OS_FAULT_DLIST_ADD, 1);
                     },
                     {"link->node == NULL", "!gps_bind_device"}}),
    core_test::case_name<BindFailCase>);

TEST_F(LoginTest, DeviceLoginOfAKnownDeviceJoinsItsHostList)
{
    auto first = core_test::device_client("NVR-1");
    const int devices = gps_registry_count();
    auto second = core_test::device_client("NVR-1");
    EXPECT_EQ(gps_registry_count(), devices);
    EXPECT_EQ(host_list_of("NVR-1"), (std::vector<gpslink *>{record_of(*first), record_of(*second)}));
}

// A failed send does not undo a device bind: the record stays typed and listed until the link
// closes. A gps or platform login in the same position loses its record at once.
TEST_F(LoginTest, DeviceLoginWhoseAcceptIsNotSentKeepsItsRecordUntilClose)
{
    TestLink link;
    link.fail_sends(true);
    link.read(login_request("NVR-1", MP_LOGIN_DEVICE));
    EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "!ms_send_package(link, &send_package)"));
    gpslink *rec = record_of(link);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->type.load(), GPS_LINK_TYPE_LOGIN_DEVICE);
    EXPECT_EQ(host_list_of("NVR-1"), std::vector<gpslink *>{rec});
    link.close();
    EXPECT_TRUE(host_list_of("NVR-1").empty());
    EXPECT_EQ(gps_link_count(), 0u);
}

// The full registry makes both binds fail, so each login reaches the reject, which then fails in
// turn: first for want of the local id, then in the send. No record may remain after either.
TEST_F(LoginTest, DeviceRejectFailures)
{
    core_test::fill_registry();
    {
        TestLink link;
        ms_fail_next_local_devid(1);
        link.read(login_request("NEW", MP_LOGIN_DEVICE));
        EXPECT_EQ(link.sent_count(), 0u);
        EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "!ms_get_local_devid()"));
    }
    {
        TestLink link;
        link.fail_sends(true);
        link.read(login_request("NEW", MP_LOGIN_DEVICE));
        EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "!ms_send_package( mslink, &send_package )"));
        EXPECT_EQ(record_of(link), nullptr);
    }
    EXPECT_EQ(gps_link_count(), 0u);
}

// The refused login must leave the link's first bind alone and list nothing under NVR-2. The close
// then takes the link off NVR-1, which shows the first record was still the one attached.
TEST_F(LoginTest, SecondDeviceLoginOnALinkIsRejectedAndTheFirstStaysBound)
{
    TestLink link;
    link.read(login_request("NVR-1", MP_LOGIN_DEVICE));
    gpslink *first = record_of(link);
    link.clear_sent();
    link.read(login_request("NVR-2", MP_LOGIN_DEVICE));
    expect_reject(link, GPS_REJECT_BIND_FAILED);
    EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "mslink_get_udata(mslink) != NULL"));
    EXPECT_EQ(record_of(link), first);
    EXPECT_EQ(gps_link_count(), 1u);
    EXPECT_EQ(host_list_of("NVR-1"), std::vector<gpslink *>{first});
    EXPECT_TRUE(host_list_of("NVR-2").empty());
    link.close();
    EXPECT_TRUE(host_list_of("NVR-1").empty());
    EXPECT_EQ(gps_link_count(), 0u);
}

TEST_F(LoginTest, BindingIsIdempotentForABoundRecord)
{
    gpslink *rec = gps_link_alloc(nullptr);
    ASSERT_EQ(gps_bind_device("NVR-1", rec), 1);
    EXPECT_EQ(gps_bind_device("NVR-1", rec), 1);
    EXPECT_EQ(host_list_of("NVR-1").size(), 1u);
    EXPECT_EQ(gps_bind_device(nullptr, rec), 0);
    EXPECT_EQ(gps_bind_device("NVR-1", nullptr), 0);
    EXPECT_EQ(reject_req_res(nullptr, GPS_REJECT_BIND_FAILED), 0);
    EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "mslink == NULL"));
    // No login ran for this record, so the test fills in the dev_id and type that a device login
    // leaves before releasing it.
    std::strcpy(rec->dev_id, "NVR-1");
    rec->type.store(GPS_LINK_TYPE_LOGIN_DEVICE);
    gps_link_release(rec);
}

// One failure is armed, so the first call returns 0 and the second succeeds. The check for exactly
// one package also shows that the first sent nothing.
TEST_F(LoginTest, RejectAnswerFailures)
{
    TestLink link;
    ms_fail_next_local_devid(1);
    EXPECT_EQ(reject_req_res(link.link(), GPS_REJECT_DEVID_MISMATCH), 0);
    EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "!ms_get_local_devid"));
    EXPECT_EQ(reject_req_res(link.link(), GPS_REJECT_DEVID_MISMATCH), 1);
    expect_reject(link, GPS_REJECT_DEVID_MISMATCH);
}

// The send request works once per login: it is answered with the echoed sequence bytes and one
// zero byte, and moves ACCEPTING to ESTABLISHED. A repeat finds the wrong status, so it is logged
// and left unanswered.
TEST_F(LoginTest, SendRequestEstablishesAnAcceptedLink)
{
    for (uint16_t kind : {MP_LOGIN_GPS, MP_LOGIN_PLATFORM, MP_LOGIN_DEVICE}) {
        SCOPED_TRACE(kind);
        log_.clear();
        auto link = core_test::logged_in(kind, kind == MP_LOGIN_DEVICE ? "NVR-1" : local_devid());
        link->read(send_request(0x07, 0xE1));
        const auto sent = link->sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].code(), MP_CODE_SEND_RES);
        EXPECT_EQ(sent[0].head(MP_HEAD_SEQ_HI), 0x07);
        EXPECT_EQ(sent[0].head(MP_HEAD_SEQ_LO), 0xE1);
        EXPECT_EQ(sent[0].attr(MP_ATTR_RES_DATA), std::vector<uint8_t>{0});
        EXPECT_EQ(record_of(*link)->status.load(), GPS_LINK_STATUS_ESTABLISHED);

        link->clear_sent();
        link->read(send_request());
        EXPECT_EQ(link->sent_count(), 0u);
        EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "gpslink->status != GPS_LINK_STATUS_ACCEPTING"));
    }
}

// Two links without an accepted login, one with no record and one whose record has no type. The
// log check at the end covers both.
TEST_F(LoginTest, SendRequestWithoutAnAcceptedLoginIsIgnoredSilently)
{
    TestLink none;
    none.read(send_request());
    EXPECT_EQ(none.sent_count(), 0u);

    TestLink untyped; // a record of no type: a login that has not been accepted
    gpslink *rec = gps_link_alloc(untyped.link());
    mslink_set_udata(untyped.link(), rec);
    untyped.read(send_request());
    EXPECT_EQ(untyped.sent_count(), 0u);
    EXPECT_TRUE(log_.lines().empty());
}

// The status moves on even though the response was not sent, so a repeated request would find the
// link past ACCEPTING and get no answer.
TEST_F(LoginTest, SendResponseThatIsNotSentStillEstablishes)
{
    auto link = core_test::gps_client();
    link->fail_sends(true);
    link->read(send_request());
    EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "!ms_send_package(gpslink->mslink, &send_package)"));
    EXPECT_EQ(record_of(*link)->status.load(), GPS_LINK_STATUS_ESTABLISHED);
}

// A failed builder ends the process after its level 5 line (written to standard error).
class LoginFatalTest : public ::testing::Test {
  protected:
    // The threadsafe style runs the test again in a new process for each death check, so SetUp
    // starts the core there as well. The style is set first, before any EXPECT_EXIT reads it.
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        core_test::start_core();
    }
    void TearDown() override { core_test::stop_core(); }
};

// Each EXPECT_EXIT body runs in a child process, so the armed failure never reaches the parent or
// the next kind. The child must exit with code 1, not by a signal.
TEST_F(LoginFatalTest, AcceptNotBuilt)
{
    for (uint16_t kind : {MP_LOGIN_GPS, MP_LOGIN_PLATFORM, MP_LOGIN_DEVICE}) {
        EXPECT_EXIT(
            {
                TestLink link;
                ms_fail_next_build(1);
                link.read(login_request(kind == MP_LOGIN_DEVICE ? "NVR-1" : local_devid(), kind));
            },
            ::testing::ExitedWithCode(1), "\\[5\\] gps_login.cpp:" GPS_DEATH_NUMBER " !mp_build_package_accept_res\\(\\)")
            << kind;
    }
}

// A reject is built on two paths: a wrong server id, and a device that cannot be bound. The second
// fills the registry inside the child, so the parent's stays as it was.
TEST_F(LoginFatalTest, RejectNotBuilt)
{
    EXPECT_EXIT(
        {
            TestLink link;
            ms_fail_next_build(1);
            link.read(login_request("OTHER", MP_LOGIN_GPS));
        },
        ::testing::ExitedWithCode(1), "\\[5\\] gps_login.cpp:" GPS_DEATH_NUMBER " !mp_build_package_reject_res");
    EXPECT_EXIT(
        {
            TestLink link;
            core_test::fill_registry();
            ms_fail_next_build(1);
            link.read(login_request("NEW", MP_LOGIN_DEVICE));
        },
        ::testing::ExitedWithCode(1), "\\[5\\] gps_login.cpp:" GPS_DEATH_NUMBER " !mp_build_package_reject_res");
}

// The failure is armed only after gps_client() has logged in; armed earlier, it would hit the
// accept instead. The message itself contains six dots, escaped so that they match only
// themselves.
TEST_F(LoginFatalTest, SendResponseNotBuilt)
{
    EXPECT_EXIT(
        {
            auto link = core_test::gps_client();
            ms_fail_next_build(1);
            link->read(send_request());
        },
        ::testing::ExitedWithCode(1), "\\[5\\] gps_login.cpp:" GPS_DEATH_NUMBER " !mp_build_package_send_res\\(\\.\\.\\.\\.\\.\\.\\)");
}

} // namespace

namespace {

// A login naming a device id that holds a line break and a whole log line after it: the log
// gets one line with the id escaped, never the forged line (a line break in a message would
// start it on a line of its own at the destination).
TEST_F(LoginTest, AnIdCannotForgeALogLine)
{
    // Has the shape of a real line, with time, level and source position, so it would pass for one
    // if it began a line.
    const std::string forged = "2026-01-01 00:00:00.000 [1] gps_login.cpp:1 login ok";
    for (uint16_t kind : {MP_LOGIN_GPS, MP_LOGIN_PLATFORM}) {
        TestLink link;
        link.read(login_request("X\r\n" + forged + "\x1b[2J", kind));
        expect_reject(link, GPS_REJECT_DEVID_MISMATCH);
    }
    // Each control byte becomes four visible characters, so carriage return turns into a
    // backslash, x, 0 and d, while the printable text is kept. Two lines are expected, one per
    // kind.
    EXPECT_EQ(log_.count(LOG_LEVEL_FAILURE, "login error  dev_id = X\\x0d\\x0a" + forged + "\\x1b[2J"), 2);
    for (const gps_test::LogLine &line : log_.lines()) {
        EXPECT_EQ(line.message.find_first_of("\r\n\x1b"), std::string::npos) << "forged: " << line.message;
    }
}

} // namespace
