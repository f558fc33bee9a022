// The sender's settings (upload URL and interval), its start and stop and the configuration
// update.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "gps_config_file.h"
#include "gps_intake.h"
#include "gps_patrol_state.h"
#include "gps_ret_reply.h"
#include "gps_sender.h"
#include "gps_settings.h"
#include "gps_worker.h"
#include "os_faults.h"
#include "support/sender_support.h"
#include "test_platform.h"

using namespace sender_test;

namespace {

// A relative path, so it resolves against the current directory. The same file is written by the
// command, read by gps_sender_get_gpsserver_addr and replaced by hand in the tests below.
const char *const kConfig = "var/platform/gps_config.json";

// Returns a copy by value, zeroed before the call so that nothing is compared uninitialised. A url
// pointer taken from the temporary lives only to the end of the full expression, so use it within
// one assertion or keep the struct.
gps_upload_settings settings()
{
    gps_upload_settings s{};
    gps_sender_settings(&s);
    return s;
}

// Sends one settings command and returns the reply as text up to its NUL, while size receives the
// length the command reports, which counts the NUL too. The buffer holds 64 bytes, so buf_size
// must not be larger.
std::string reply_of(const char *param, int32_t *size, int32_t buf_size = 64)
{
    char buf[64] = {};
    gps_sender_set_config(param, buf, size, buf_size);
    return buf;
}

// Exercises the settings without starting the sender. The live settings belong to the process and
// outlast a test, so SetUp puts a known URL in place. It does not reset the interval: a test that
// checks one has to set it first.
class SettingsTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Fatal assertions here keep the test body from running, so no test compares against a
        // starting URL that was never applied.
        ASSERT_EQ(gps_sender_set_gpsserver_addr("http://start.example/"), 1);
        ASSERT_STREQ(settings().url, "http://start.example/AddGPSInfo.jsp");
    }
    gps_test::ScopedWorkDir dir_;
    gps_test::LogCapture log_;
};

TEST_F(SettingsTest, BaseUrlRules)
{
    // One base URL, the result expected from the setter and the upload URL that should be live
    // afterwards. A result of 1 does not mean the URL was taken: the 7-character row returns 1 and
    // changes nothing.
    struct Row {
        std::string base;
        int result;
        std::string upload_url; // "" : unchanged
    };
    const std::string host = "http://h/";
    // The limit is 260 bytes for the finished URL. A base of 244 characters plus "/AddGPSInfo.jsp"
    // (15) plus the NUL is exactly 260 and fits; 245 makes 261 and is refused. A trailing "/" in
    // the base replaces the one that would be added, so 244 characters plus "/" still fit and 245
    // plus "/" do not.
    const std::vector<Row> rows = {
        {"1234567", 1, ""},                              // 7 characters: ignored
        {"abcdefgh", 1, "abcdefgh/AddGPSInfo.jsp"},      // 8: taken, whatever the scheme
        {"http://a/b/", 1, "http://a/b/AddGPSInfo.jsp"}, // no second "/"
        {"http://a/b", 1, "http://a/b/AddGPSInfo.jsp"},
        {host + std::string(244 - host.size(), 'p'), 1,
         host + std::string(244 - host.size(), 'p') + "/AddGPSInfo.jsp"},
        {host + std::string(245 - host.size(), 'p'), 0, ""}, // 245 + "/" + page + NUL > 260
        {host + std::string(244 - host.size(), 'p') + "/", 1,
         host + std::string(244 - host.size(), 'p') + "/AddGPSInfo.jsp"},
        {host + std::string(245 - host.size(), 'p') + "/", 0, ""},
        {std::string(259, 'u'), 0, ""},
        {std::string(260, 'u'), 0, ""},
        {std::string(5000, 'u'), 0, ""},
    };
    for (const Row &row : rows) {
        // Each row starts from the same URL, so a row that changes nothing is told apart from one
        // that keeps the previous row's value. The log is cleared after this call, leaving only
        // the lines of the call under test.
        ASSERT_EQ(gps_sender_set_gpsserver_addr("http://start.example/"), 1);
        log_.clear();
        EXPECT_EQ(gps_sender_set_gpsserver_addr(row.base.c_str()), row.result) << row.base.size();
        const std::string expected =
            row.upload_url.empty() ? "http://start.example/AddGPSInfo.jsp" : row.upload_url;
        EXPECT_EQ(settings().url, expected) << row.base.size();
        // Checked in both directions: the line must appear when the URL is refused and must be
        // absent otherwise, including for the short URL that is ignored.
        EXPECT_EQ(log_.contains(LOG_LEVEL_FAILURE, "strlen(url) >= MAX_PATH"), row.result == 0)
            << row.base.size();
    }
    EXPECT_EQ(gps_sender_set_gpsserver_addr(nullptr), 0);
    EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "url == NULL"));
}

TEST_F(SettingsTest, TheSettingsFileIsRead)
{
    struct Row {
        const char *legend;
        const char *file; // nullptr: no file
        const char *url;
        int interval; // -1: left as it was
    };
    // A missing or unusable url falls back to the local default address, not to the URL that was
    // live. The interval differs: a file that parses but has none gives 1, while a file that is
    // missing or does not parse leaves the old interval alone.
    const Row rows[] = {
        {"missing file", nullptr, "http://127.0.0.1:7000/GPS/jsp/AddGPSInfo.jsp", -1},
        {"not JSON", "{url", "http://127.0.0.1:7000/GPS/jsp/AddGPSInfo.jsp", -1},
        {"both keys", "{\"url\":\"http://10.0.0.2/gps\",\"interval\":5}",
         "http://10.0.0.2/gps/AddGPSInfo.jsp", 5},
        {"no interval", "{\"url\":\"http://10.0.0.3/gps/\"}", "http://10.0.0.3/gps/AddGPSInfo.jsp", 1},
        {"no url", "{\"interval\":7}", "http://127.0.0.1:7000/GPS/jsp/AddGPSInfo.jsp", 7},
        {"url not a string", "{\"url\":17,\"interval\":2}", "http://127.0.0.1:7000/GPS/jsp/AddGPSInfo.jsp",
         2},
    };
    for (const Row &row : rows) {
        std::filesystem::remove(kConfig);
        if (row.file != nullptr) {
            write_file(kConfig, row.file);
        }
        int32_t size = 0;
        reply_of("{\"url\":\"http://x/\",\"interval\":42}", &size); // a known interval first
        // The command above has just written its own settings file with interval 42. Unless it is
        // removed, the "missing file" row would read that one back, so the row's file is put in
        // place again only after the command.
        std::filesystem::remove(kConfig);
        if (row.file != nullptr) {
            write_file(kConfig, row.file);
        }
        log_.clear();
        // The result is 1 in each row, even without a readable file, so it cannot tell whether the
        // settings came from the file. The log line checked below does.
        EXPECT_EQ(gps_sender_get_gpsserver_addr(), 1);
        EXPECT_STREQ(settings().url, row.url) << row.legend;
        // 42 is used by no row, so finding it proves the interval was left as it was and not set
        // to some default.
        EXPECT_EQ(settings().interval, row.interval == -1 ? 42 : row.interval) << row.legend;
        EXPECT_EQ(log_.contains(LOG_LEVEL_FAILURE, "is_error(jso_file)"), row.interval == -1) << row.legend;
    }
}

TEST_F(SettingsTest, GpsInfoWritesTheFileAndAppliesAtOnce)
{
    ASSERT_FALSE(std::filesystem::exists("var")); // the folder is made when missing
    int32_t size = 0;
    EXPECT_EQ(reply_of("{\"url\":\"http://10.0.0.9:81/g\",\"other\":\"kept\"}", &size), "{\"ret\":0}");
    // The reported size includes the terminating NUL: {"ret":0} is 9 characters, so 10.
    EXPECT_EQ(size, 10);
    EXPECT_STREQ(settings().url, "http://10.0.0.9:81/g/AddGPSInfo.jsp");
    EXPECT_EQ(settings().interval, 0); // without "interval": 0 at once ...
    ASSERT_EQ(gps_sender_get_gpsserver_addr(), 1);
    EXPECT_EQ(settings().interval, 1); // ... and 1 when the file it wrote is read again
    EXPECT_STREQ(settings().url, "http://10.0.0.9:81/g/AddGPSInfo.jsp");
    // The param is stored with members the sender itself has no use for, not cut down to url and
    // interval.
    EXPECT_NE(read_file(kConfig).find("kept"), std::string::npos);
}

// A "url" or "interval" that the upload cannot use is refused with a line that names the member:
// stored, it would turn the upload off in silence.
TEST_F(SettingsTest, AParamWhoseUrlOrIntervalIsOfTheWrongKindIsRefused)
{
    int32_t size = 0;
    ASSERT_EQ(reply_of("{\"url\":\"http://old.example/\",\"interval\":4}", &size), "{\"ret\":0}");
    const std::string old_file = read_file(kConfig);
    const char *const interval_line = "param \"interval\" is not a whole number of 0 or more";
    const char *const url_line = "param \"url\" is not a string";
    struct Row {
        const char *param;
        const char *log;
    };
    // Several of these would turn into a plausible interval if they were simply converted: 1.5 and
    // true to 1, null to 0, and 4294967297, which is 2^32 + 1, to 1 when cut to 32 bits. The url
    // in the first row is a string, so it is the interval that gets that row refused.
    const Row refused[] = {
        {"{\"url\":\"127.0.0.1:7000\",\"interval\":\"x\"}", interval_line},
        {"{\"url\":\"http://a/\",\"interval\":-1}", interval_line},
        {"{\"url\":\"http://a/\",\"interval\":1.5}", interval_line},
        {"{\"url\":\"http://a/\",\"interval\":true}", interval_line},
        {"{\"url\":\"http://a/\",\"interval\":null}", interval_line},
        {"{\"url\":\"http://a/\",\"interval\":4294967297}", interval_line},
        {"{\"url\":5,\"interval\":1}", url_line},
        {"{\"url\":[\"http://a/\"],\"interval\":1}", url_line},
    };
    for (const Row &row : refused) {
        log_.clear();
        EXPECT_EQ(reply_of(row.param, &size), "{\"ret\":-1}") << row.param;
        EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, row.log)) << row.param;
        // File, URL and interval are each compared with the values from before, because a refusal
        // must leave no half-applied command: the check has to come before both the write and the
        // change of the live settings.
        EXPECT_EQ(read_file(kConfig), old_file) << row.param;
        EXPECT_STREQ(settings().url, "http://old.example/AddGPSInfo.jsp") << row.param;
        EXPECT_EQ(settings().interval, 4) << row.param;
    }
    // No interval is interval 0, as before.
    EXPECT_EQ(reply_of("{\"url\":\"http://b/\"}", &size), "{\"ret\":0}");
    EXPECT_EQ(settings().interval, 0);
}

// A param that would not come back as JSON from the settings file is refused (bytes that are no
// UTF-8, a number that is not finite); numbers json-c keeps in the text they came in ("0.") are
// stored in its own form. The file is always JSON a strict reader takes.
TEST_F(SettingsTest, TheStoredFileIsAlwaysJson)
{
    int32_t size = 0;
    ASSERT_EQ(reply_of("{\"url\":\"http://old.example/\",\"interval\":4}", &size), "{\"ret\":0}");
    const std::string old_file = read_file(kConfig);
    struct Row {
        const char *param;
        const char *log;
    };
    // The bytes ff and fe occur nowhere in UTF-8, and c0 af is an overlong form of "/", which a
    // decoder that checks only the bit pattern would let through. The last row hides its number in
    // an array under an unrelated member, so the check must cover the whole param, nested values
    // included.
    const Row refused[] = {
        {"{\"url\":\"http://\xff\xfe/\",\"interval\":1}", "param is not valid UTF-8"},
        {"{\"url\":\"http://a/\xc0\xaf\",\"interval\":1}", "param is not valid UTF-8"},
        {"{\"url\":\"http://a/\",\"interval\":1,\"x\":NaN}", "param holds a number that is not finite"},
        {"{\"url\":\"http://a/\",\"interval\":1,\"x\":[-Infinity]}", "param holds a number that is not finite"},
    };
    for (const Row &row : refused) {
        log_.clear();
        EXPECT_EQ(reply_of(row.param, &size), "{\"ret\":-1}") << row.param;
        EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, row.log)) << row.param;
        EXPECT_EQ(read_file(kConfig), old_file) << row.param;
        EXPECT_STREQ(settings().url, "http://old.example/AddGPSInfo.jsp") << row.param;
    }
    ASSERT_EQ(reply_of("{\"url\":\"http://b/\",\"interval\":0,\"z\":0.,\"f\":1E2,\"u\":\"\u00e9\"}", &size),
              "{\"ret\":0}");
    const std::string stored = read_file(kConfig);
    // The first "0." in the file must also be the start of "0.0", so the bare "0." from the param
    // was not copied out as it came. The url holds no "0." that could be found first.
    EXPECT_EQ(stored.find("0."), stored.find("0.0")) << stored;
    EXPECT_EQ(stored.find("1E2"), std::string::npos) << stored;
    json_object *back = json_tokener_parse(stored.c_str());
    ASSERT_NE(back, nullptr) << stored;
    // The member is borrowed from the parsed object and must not be released by itself; the put
    // below frees the whole tree.
    EXPECT_DOUBLE_EQ(json_object_get_double(json_object_object_get(back, "f")), 100.0);
    json_object_put(back);
}

// A settings file that cannot be written (a full disk; a folder where the file should be) is
// answered -1 and leaves the old values live and the old file as it was, with its line.
TEST_F(SettingsTest, AFailedWriteAnswersMinus1AndKeepsTheOldValues)
{
    int32_t size = 0;
    ASSERT_EQ(reply_of("{\"url\":\"http://old.example/\",\"interval\":4}", &size), "{\"ret\":0}");
    const std::string old_file = read_file(kConfig);

    // The steps are plain function pointers, so the lambdas cannot capture anything and work only
    // with names at namespace scope. Each mend_it must undo its break_it completely, since the
    // next row starts from the same old file.
    struct Row {
        const char *legend;
        void (*break_it)();
        void (*mend_it)();
    };
    const Row rows[] = {
        {"full disk", [] { os_fault_set(OS_FAULT_FILE_WRITE, -1); }, [] { os_fault_set(OS_FAULT_FILE_WRITE, 0); }},
        {"folder in the file's place",
         [] {
             // The real file is moved aside so that it can be put back and compared. The folder
             // gets a child because a non-empty folder cannot be cleared away by a plain remove to
             // make room for the file.
             std::filesystem::rename(kConfig, "saved.json");
             std::filesystem::create_directories(std::string(kConfig) + "/x");
         },
         [] {
             std::filesystem::remove_all(kConfig);
             std::filesystem::rename("saved.json", kConfig);
         }},
    };
    for (const Row &row : rows) {
        log_.clear();
        row.break_it();
        EXPECT_EQ(reply_of("{\"url\":\"http://new.example/\",\"interval\":9}", &size), "{\"ret\":-1}")
            << row.legend;
        EXPECT_EQ(size, 11) << row.legend;
        EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "!json_object_to_file_ex(GPS_CONFIG_PATH, jso_param)"))
            << row.legend;
        EXPECT_STREQ(settings().url, "http://old.example/AddGPSInfo.jsp") << row.legend;
        EXPECT_EQ(settings().interval, 4) << row.legend;
        // This has to come before the file is read: in the folder row the old file is still under
        // its other name until now.
        row.mend_it();
        EXPECT_EQ(read_file(kConfig), old_file) << row.legend;
        // A failed write must also clean up after itself, so no temporary file may remain beside
        // the settings file.
        for (const auto &entry : std::filesystem::directory_iterator("var/platform")) {
            EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
        }
    }
    // Once the disk takes it again, the command works.
    EXPECT_EQ(reply_of("{\"url\":\"http://new.example/\",\"interval\":9}", &size), "{\"ret\":0}");
    EXPECT_STREQ(settings().url, "http://new.example/AddGPSInfo.jsp");
    // Owner only: the URL may carry a user and password. (Windows has no mode bits: the file
    // takes its folder's permissions.)
#if !defined(_WIN32)
    EXPECT_EQ(std::filesystem::status(kConfig).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
}

// The command's answer tells whether the param was stored, not whether its URL went live. With 300
// characters the URL passes the 260-byte limit, so the old one stays in use, yet the file keeps
// the new one and the interval is applied.
TEST_F(SettingsTest, ARefusedUrlIsStillStoredAndAnswered0)
{
    const std::string param = "{\"url\":\"" + std::string(300, 'u') + "\",\"interval\":2}";
    int32_t size = 0;
    EXPECT_EQ(reply_of(param.c_str(), &size), "{\"ret\":0}");
    EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "strlen(url) >= MAX_PATH"));
    EXPECT_STREQ(settings().url, "http://start.example/AddGPSInfo.jsp");
    EXPECT_EQ(settings().interval, 2);
    EXPECT_NE(read_file(kConfig).find(std::string(300, 'u')), std::string::npos);
}

TEST_F(SettingsTest, GpsInfoRefusalsAnswerMinus1AndWriteNothing)
{
    struct Row {
        const char *param;
        const char *log;
    };
    // Covers no param, text that does not parse, an object without url, and JSON that is not an
    // object. The last two end at the same log line, which is why the log is cleared before each
    // row.
    const Row rows[] = {
        {nullptr, "param == NULL"},
        {"{not json", "jso_param == NULL"},
        {"{\"interval\":3}", "url == NULL"},
        {"[\"http://a/b\"]", "url == NULL"},
    };
    for (const Row &row : rows) {
        log_.clear();
        int32_t size = 0;
        EXPECT_EQ(reply_of(row.param, &size), "{\"ret\":-1}") << row.log;
        EXPECT_EQ(size, 11) << row.log;
        EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, row.log)) << row.log;
        EXPECT_STREQ(settings().url, "http://start.example/AddGPSInfo.jsp");
    }
    // Starts at a value other than 0, so the check below shows that the call itself set the size
    // to 0 when there was no buffer to answer in.
    int32_t size = 5;
    gps_sender_set_config("{\"url\":\"http://a/b\"}", nullptr, &size, 64);
    EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "ret_buf == NULL"));
    EXPECT_EQ(size, 0);
    EXPECT_STREQ(settings().url, "http://start.example/AddGPSInfo.jsp");
    // Holds for the whole test: neither the refused commands nor the setter called in SetUp
    // creates the file.
    EXPECT_FALSE(std::filesystem::exists(kConfig));
}

TEST(RetReply, FitsOrIsEmpty)
{
    char buf[16];
    // {"ret":-2} is 10 characters, 11 with the NUL, so a buffer of 11 is the smallest that takes
    // it.
    EXPECT_EQ(gps_write_ret_reply(buf, 16, -2), 11);
    EXPECT_STREQ(buf, "{\"ret\":-2}");
    EXPECT_EQ(gps_write_ret_reply(buf, 11, -2), 11);
    // The filler shows how far a call writes. One byte short, the reply becomes an empty string
    // and not a truncated one: buf[0] is the NUL and buf[1] is still filler. With size 0 the
    // result is 0 as well.
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(gps_write_ret_reply(buf, 10, -2), 0);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], '#');
    EXPECT_EQ(gps_write_ret_reply(buf, 0, 0), 0);
    EXPECT_EQ(buf[1], '#');
}

// Each test starts the sender itself. TearDown stops it even after a failed assertion, and does so
// before the members are destroyed, so its threads do not outlive the working folder and the log
// capture. Stopping a sender that is already stopped is allowed, so tests may also stop it
// themselves.
class SenderLifecycleTest : public ::testing::Test {
  protected:
    void TearDown() override { gps_sender_cleanup(); }
    gps_test::ScopedWorkDir dir_;
    gps_test::ScopedFaultReset faults_;
    gps_test::LogCapture log_;
};

TEST_F(SenderLifecycleTest, ASecondStartCreatesNothing)
{
    ASSERT_EQ(gps_sender_init(), 1);
    adt_dlist_t *patrols = gps_sender_patrol_list();
    os_rwlock_t *lock = gps_sender_patrol_rwlock();
    EXPECT_EQ(gps_sender_init(), 1);
    // The same pointers as before show that the second start neither replaced the list and lock
    // nor leaked the first ones.
    EXPECT_EQ(gps_sender_patrol_list(), patrols);
    EXPECT_EQ(gps_sender_patrol_rwlock(), lock);
    // Starts are not counted: one stop ends the sender although it was started twice.
    gps_sender_cleanup();
    EXPECT_FALSE(gps_sender_is_running());
    EXPECT_FALSE(gps_worker_in_loop());
    EXPECT_EQ(gps_sender_patrol_list(), nullptr);
    gps_sender_cleanup(); // stopped: nothing to do
}

TEST_F(SenderLifecycleTest, AFailedStartUndoesItselfAndALaterStartWorks)
{
    struct Row {
        os_fault fault;
        int calls; // the next calls that fail
        const char *log;
    };
    // Each row fails a different creation during the start. Whatever had been made before the
    // failure must be gone afterwards, hence the null checks on both list and lock in each row.
    const Row rows[] = {
        {OS_FAULT_DLIST_CREATE, 1, "adt_dlist_create s_ls_gps_patrol_list fail"},
        {OS_FAULT_RWLOCK_CREATE, 1, "os_rwlock_create faild!"},
        {OS_FAULT_THREAD_CREATE, 1, "!os_thread_create(&s_gps_thread, 0, thr_gps_sender, NULL)"},
    };
    for (const Row &row : rows) {
        log_.clear();
        os_fault_set(row.fault, row.calls);
        EXPECT_EQ(gps_sender_init(), 0) << row.log;
        EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, row.log)) << row.log;
        EXPECT_FALSE(gps_sender_is_running()) << row.log;
        EXPECT_FALSE(gps_worker_in_loop()) << row.log;
        EXPECT_EQ(gps_sender_patrol_list(), nullptr) << row.log;
        EXPECT_EQ(gps_sender_patrol_rwlock(), nullptr) << row.log;
        // No fault may be left armed, or the start below could fail for that reason and not
        // because of something the failed start left behind.
        os_fault_clear_all();
        ASSERT_EQ(gps_sender_init(), 1) << row.log;
        EXPECT_TRUE(gps_worker_in_loop());
        gps_sender_cleanup();
    }
}

TEST_F(SenderLifecycleTest, AnUpdateReplacesThePatrolList)
{
    // Must exist before the start, which loads the patrol list from it; the size of 1 confirms
    // that the entry was accepted, so the later 0 really comes from the update.
    write_file("gps_patrol_config.json", "{\"patrolHosts\":[{\"devId\":\"P1\",\"supervisorTime\":60,"
                                         "\"supervisorScope\":100,\"driftSpeed\":1}]}");
    ASSERT_EQ(gps_sender_init(), 1);
    ASSERT_EQ(adt_dlist_size(gps_sender_patrol_list()), 1u);

    std::filesystem::remove("gps_patrol_config.json"); // missing at the update: the list empties
    EXPECT_EQ(gps_sender_update(), 0);
    // The update runs on its own thread and a result of 0 only says that it was started. The
    // status is polled for up to 500 x 10 ms, about 5 seconds, and the list is looked at only
    // after that.
    for (int i = 0; i < 500 && gps_sender_get_update_status() != 0; ++i) {
        os_sleep(10);
    }
    EXPECT_EQ(gps_sender_get_update_status(), 0);
    EXPECT_EQ(adt_dlist_size(gps_sender_patrol_list()), 0u);
    EXPECT_TRUE(log_.contains(LOG_LEVEL_PROGRESS, "[GPS] update config start"));
    // Logged as progress and not as failure: a missing patrol file at an update still completes
    // it, with an empty list.
    EXPECT_TRUE(log_.contains(LOG_LEVEL_PROGRESS, "!init_outrange_list(list_new)"));
    EXPECT_TRUE(log_.contains(LOG_LEVEL_PROGRESS, "[GPS] update config complete"));
}

TEST_F(SenderLifecycleTest, AnUpdateThatCannotStartLeavesTheListAndEndsTheUpdate)
{
    ASSERT_EQ(gps_sender_init(), 1);
    adt_dlist_t *list = gps_sender_patrol_list();
    os_fault_set(OS_FAULT_THREAD_CREATE, 1);
    EXPECT_EQ(gps_sender_update(), -1);
    EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "gps_sender_update create s_update_config_thread fail"));
    // The thread fault was armed for one call and used up by the first update, so this second
    // update stops at the creation of its new list.
    os_fault_set(OS_FAULT_DLIST_CREATE, 1);
    EXPECT_EQ(gps_sender_update(), -1);
    EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "adt_dlist_create list_new fail"));
    EXPECT_EQ(gps_sender_get_update_status(), 0);
    // The same pointer as before both attempts: the live list is replaced only by an update that
    // gets as far as its thread.
    EXPECT_EQ(gps_sender_patrol_list(), list);
}

TEST_F(SenderLifecycleTest, UpdateThreadWithoutAListOnlyEndsTheUpdate)
{
    // The thread function is called directly on the test's own thread, with no sender running.
    // Even on this early exit it must leave the status at 0, since a waiter like the polling loop
    // above goes by that status.
    EXPECT_EQ(thr_update_config_file(nullptr), 0);
    EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "arg == NULL"));
    EXPECT_EQ(gps_sender_get_update_status(), 0);
}

} // namespace
