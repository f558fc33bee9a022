// The platform's pushed commands: raw receiver output and the four settings commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <json-c/json.h>
#include <string>
#include <vector>

#include "gps_intake.h"
#include "gps_patrol_state.h"
#include "gps_push_cmd.h"
#include "gps_sender.h"
#include "gps_settings.h"
#include "gps_stats.h"
#include "support/sender_support.h"
#include "test_platform.h"

using namespace sender_test;

namespace {

// A full receiver line of 70 bytes, including the CR and LF that do not appear in the queued item.
// Requests carry its address, so it has to outlive the calls.
const std::string kPiece = "$GPRMC,080309.000,A,3127.1234,N,12130.5678,E,10.5,90.0,170524,,,A*6A\r\n";

std::vector<std::string> take_items()
{
    std::vector<std::string> items;
    // Drains the intake until a call reports no more work. The callback is a lambda without
    // captures, so that it converts to a function pointer, and the vector travels through the void
    // pointer. emplace_back copies the text, so the result does not depend on the item's buffer.
    while (gps_intake_process([](char *item, void *out) {
               static_cast<std::vector<std::string> *>(out)->emplace_back(item);
           }, &items) > 0) {
    }
    return items;
}

std::string address(const void *p)
{
    // Requests pass memory as decimal numbers inside JSON. The number keeps nothing alive:
    // whatever p points to must exist until the push has returned.
    return std::to_string(reinterpret_cast<intptr_t>(p));
}

// Raw output goes to the intake, here without a worker so that the queue can be looked at.
class PushRawTest : public ::testing::Test {
  protected:
    // Starting just the intake leaves items in the queue until take_items removes them; a running
    // worker could take them first.
    void SetUp() override { ASSERT_EQ(gps_intake_start(), 1); }
    void TearDown() override { gps_intake_stop(); }
    // Built together with the fixture, so it also sees what is logged during SetUp. Tests that
    // count lines clear it first or rely on a quiet start.
    gps_test::LogCapture log_;
};

TEST_F(PushRawTest, APieceIsHandedToTheIntake)
{
    auto host = make_host("NVR01");
    EXPECT_EQ(deal_nvr_push_msg(
                  raw_push_request(kPiece.c_str(), static_cast<int32_t>(kPiece.size()), host.get()).c_str()),
              1);
    // The item is the host's id, a comma and the sentence without its last two characters, the CR
    // and LF.
    EXPECT_EQ(take_items(), std::vector<std::string>{"NVR01," + kPiece.substr(0, kPiece.size() - 2)});
}

TEST_F(PushRawTest, TextThatIsNoJsonObjectIsRawOutput)
{
    auto host = make_host("NVR01");
    // Valid JSON, but not an object, so it is not taken for a command. The push succeeds as raw
    // output, and since the text holds no sentence, nothing is queued and nothing is logged.
    const std::string array = "[1,2]";
    EXPECT_EQ(deal_nvr_push_msg(raw_push_request(array.c_str(), 5, host.get()).c_str()), 1);
    const std::string number = "12";
    EXPECT_EQ(deal_nvr_push_msg(raw_push_request(number.c_str(), 2, host.get()).c_str()), 1);
    EXPECT_TRUE(take_items().empty());
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(PushRawTest, RefusedRequestsHandNothingOver)
{
    auto host = make_host("NVR01");
    const std::string cmd = "\"cmd\":" + address(kPiece.c_str());
    struct Row {
        const char *legend;
        std::string request;
        const char *log;
    };
    // A missing command address and an address of 0 are refused alike, and so are a missing and a
    // zero hostaddr. Each row spoils one thing and leaves the other members usable, so the log
    // text points at the check that fired.
    const std::vector<Row> rows = {
        {"not JSON", "{\"cmd\":", "is_error(jso)"},
        {"no command text", "{\"cmd_size\":5,\"hostaddr\":" + address(host.get()) + "}", "cmd == NULL"},
        {"command text 0", "{\"cmd\":0,\"cmd_size\":5,\"hostaddr\":" + address(host.get()) + "}",
         "cmd == NULL"},
        {"no hostaddr", "{" + cmd + ",\"cmd_size\":70}", "-1"},
        {"hostaddr 0", "{" + cmd + ",\"cmd_size\":70,\"hostaddr\":0}", "-1"},
        {"no cmd_size", "{" + cmd + ",\"hostaddr\":" + address(host.get()) + "}", "-1"},
        {"negative size", "{" + cmd + ",\"cmd_size\":-5,\"hostaddr\":" + address(host.get()) + "}",
         "size < 0"},
    };
    for (const Row &row : rows) {
        // Cleared for each row, so that the count of exactly one line below shows that a refusal
        // is reported once and not again further up.
        log_.clear();
        EXPECT_EQ(deal_nvr_push_msg(row.request.c_str()), 0) << row.legend;
        EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, row.log)) << row.legend;
        EXPECT_EQ(log_.lines().size(), 1u) << row.legend;
    }
    EXPECT_EQ(deal_nvr_push_msg(nullptr), 0);
    EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "text == NULL"));
    // Checked once after the rows: an item queued by any of them would still be waiting here.
    EXPECT_TRUE(take_items().empty());
}

// A recorder's request is read without json-c when it is a flat object of integers and by json-c
// otherwise: every form is taken as json-c takes it (a member named twice has its last value, a
// size beyond 32 bits is no size, json-c's laxer forms still work).
TEST_F(PushRawTest, EveryFormOfTheRequestIsReadAsJsonCReadsIt)
{
    auto host = make_host("NVR01");
    const std::string cmd = address(kPiece.c_str()), size = std::to_string(kPiece.size()),
                      at = address(host.get());
    struct Row {
        const char *legend;
        std::string request;
        bool handed;
    };
    // The size beyond 32 bits is 2^32 + 70, so cutting it to 32 bits would give exactly the
    // piece's length and wrongly hand it over. The size with a leading zero is 070 and must count
    // as 70; read as octal it would be 56 and cut the sentence short. In the row with repeated
    // members the first values, 1 and 0, are unusable, so success shows that the later ones were
    // taken.
    const std::vector<Row> rows = {
        {"white space around everything",
         " \t{ \"cmd\" : " + cmd + " ,\r\n\"cmd_size\":" + size + ", \"hostaddr\":" + at + " } \n", true},
        {"members in another order, others besides",
         "{\"ret\":0,\"hostaddr\":" + at + ",\"cmd_size\":" + size + ",\"cmd\":" + cmd +
             ",\"ret_buf_size\":-1}",
         true},
        {"a member named twice: the last counts",
         "{\"cmd\":1,\"cmd\":" + cmd + ",\"cmd_size\":" + size + ",\"hostaddr\":0,\"hostaddr\":" + at + "}",
         true},
        {"the last of twice is 0",
         "{\"cmd\":" + cmd + ",\"cmd_size\":" + size + ",\"hostaddr\":" + at + ",\"hostaddr\":0}", false},
        {"a size beyond 32 bits", "{\"cmd\":" + cmd + ",\"cmd_size\":4294967366,\"hostaddr\":" + at + "}",
         false},
        {"a string member (json-c reads it)",
         "{\"cmd\":" + cmd + ",\"cmd_size\":" + size + ",\"hostaddr\":" + at + ",\"x\":\"y\"}", true},
        {"a size as a string (no size)",
         "{\"cmd\":" + cmd + ",\"cmd_size\":\"" + size + "\",\"hostaddr\":" + at + "}", false},
        {"single quotes and a trailing comma (json-c's lax forms)",
         "{'cmd':" + cmd + ",'cmd_size':" + size + ",'hostaddr':" + at + ",}", true},
        {"text after the object (json-c ignores it)",
         "{\"cmd\":" + cmd + ",\"cmd_size\":" + size + ",\"hostaddr\":" + at + "} x", true},
        {"a leading zero (json-c reads it)",
         "{\"cmd\":" + cmd + ",\"cmd_size\":0" + size + ",\"hostaddr\":" + at + "}", true},
        {"a number too long for 64 bits (json-c saturates it)",
         "{\"cmd\":" + cmd + ",\"cmd_size\":" + size + ",\"hostaddr\":" + at +
             ",\"ret\":99999999999999999999}",
         true},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(deal_nvr_push_msg(row.request.c_str()), row.handed ? 1 : 0) << row.legend;
        // Takes the items out after each row, so an item queued by mistake is charged to the row
        // that caused it.
        const auto items = take_items();
        EXPECT_EQ(items.size(), row.handed ? 1u : 0u) << row.legend;
        if (row.handed && !items.empty()) {
            // Comparing the text as well as the count shows that the size and host id were read
            // correctly, not just that something arrived.
            EXPECT_EQ(items[0], "NVR01," + kPiece.substr(0, kPiece.size() - 2)) << row.legend;
        }
    }
}

TEST_F(PushRawTest, AHostBeingDestroyedGetsNothing)
{
    auto host = make_host("NVR01");
    // Set before the push, so the host is already going away when the request names it. The
    // address itself is still valid.
    host->destroying = 1;
    EXPECT_EQ(deal_nvr_push_msg(
                  raw_push_request(kPiece.c_str(), static_cast<int32_t>(kPiece.size()), host.get()).c_str()),
              0);
    EXPECT_EQ(log_.count(LOG_LEVEL_FAILURE, "host[NVR01] is destroying."), 1);
    EXPECT_TRUE(take_items().empty());
    // A refused push must not leave assembling set on the host.
    EXPECT_EQ(host->assembling, 0);
}

// Settings commands, with a running sender in a scratch working directory.
class PushCommandTest : public ::testing::Test {
  protected:
    // The fixture's members are built before this runs, so the sender starts inside the scratch
    // directory and finds no settings from an earlier test there.
    void SetUp() override { ASSERT_EQ(gps_sender_init(), 1); }
    // Runs before the members are destroyed, so the sender has stopped while its working directory
    // and the log capture still exist.
    void TearDown() override { gps_sender_cleanup(); }

    // Pushes a command with a reply buffer of size bytes (followed by canary bytes).
    int push(const std::string &command, int32_t size, bool with_reply = true)
    {
        // The 16 extra bytes are not announced in the request, so a write into them is an overrun.
        // Filling the whole buffer with '#' also lets a test see that no reply was written at all.
        reply_.assign(static_cast<std::size_t>(size) + 16, '#');
        // No reply has a length of -7, so finding it afterwards means the size was left alone,
        // which is different from a size of 0.
        reply_size_ = -7;
        // The request holds the addresses of reply_ and reply_size_, so it is built after the
        // buffer has its final size; a later assign could move the buffer. Without a reply the
        // command's address is the sole member.
        const std::string request = with_reply
                                        ? command_push_request(command, reply_.data(), size, &reply_size_)
                                        : "{\"cmd\":" + address(command.c_str()) + "}";
        return deal_nvr_push_msg(request.c_str());
    }
    // Reads up to the first NUL. An untouched buffer has none, so call this after a push that
    // wrote a reply.
    std::string reply() const { return std::string(reply_.data()); }
    bool canaries_intact(std::size_t size) const
    {
        // Checks from offset size to the end. With size 0 this covers the entire buffer and means
        // that nothing was written.
        return std::all_of(reply_.begin() + static_cast<long>(size), reply_.end(),
                           [](char c) { return c == '#'; });
    }

    gps_test::ScopedWorkDir dir_;
    gps_test::ScopedFaultReset faults_;
    gps_test::LogCapture log_;
    std::vector<char> reply_;
    int32_t reply_size_ = 0;
};

TEST_F(PushCommandTest, UpdateStatusIsReplied)
{
    EXPECT_EQ(push("{\"cmd\":\"get_update_config_status\"}", 64), 1);
    EXPECT_EQ(reply(), "{\"ret\":0}");
    // The reported size includes the NUL: {"ret":0} has 9 characters and gives 10, {"ret":-2} has
    // 10 and gives 11.
    EXPECT_EQ(reply_size_, 10);

    // An update under way: its thread waits for the patrol lock, which a check would hold.
    HeldLock held(gps_sender_patrol_rwlock(), false);
    // The first update is accepted, and with the lock held it cannot finish. That keeps the state
    // steady for the next two pushes, which both must answer -2.
    EXPECT_EQ(push("{\"cmd\":\"update_config\"}", 64), 1);
    EXPECT_EQ(reply(), "{\"ret\":0}");
    EXPECT_EQ(push("{\"cmd\":\"get_update_config_status\"}", 64), 1);
    EXPECT_EQ(reply(), "{\"ret\":-2}");
    EXPECT_EQ(reply_size_, 11);
    EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "gps s_is_update"));
    EXPECT_EQ(push("{\"cmd\":\"update_config\"}", 64), 1);
    EXPECT_EQ(reply(), "{\"ret\":-2}");
    EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "thr_update_config_file is updateing"));
    // The lock has to be released before the wait below, or the update would stay blocked until
    // the loop ran out.
    held.release();

    // The update ends on its own thread, so the status is polled for up to 500 rounds. The check
    // after the loop fails if it never got back to 0.
    for (int i = 0; i < 500 && gps_sender_get_update_status() != 0; ++i) {
        os_sleep(10);
    }
    EXPECT_EQ(gps_sender_get_update_status(), 0);
}

TEST_F(PushCommandTest, AReplyThatDoesNotFitIsNotWritten)
{
    // The reply needs 10 bytes and the buffer has 4. The push still returns 1, because its result
    // does not tell whether the reply fitted.
    EXPECT_EQ(push("{\"cmd\":\"update_config\"}", 4), 1);
    EXPECT_EQ(reply_size_, 0);
    // The first byte becomes NUL, so a caller that ignores the size reads an empty string and not
    // a cut-off object.
    EXPECT_EQ(reply_[0], '\0');
    EXPECT_TRUE(canaries_intact(4));
    EXPECT_TRUE(log_.contains(LOG_LEVEL_PROGRESS, "[GPS] update config complete")); // the update ran
    EXPECT_EQ(push("{\"cmd\":\"get_update_config_status\"}", 10), 1);
    // Which reply comes depends on whether the update started above has ended by now, so both
    // outcomes are accepted. Either way nothing may go past byte 10.
    EXPECT_TRUE(reply_size_ == 10 || reply_size_ == 0); // {"ret":0} fits in 10, {"ret":-2} does not
    EXPECT_TRUE(canaries_intact(10));
}

// The module's counters as one JSON object: every counter by name, fitting the host's 1024-byte
// reply buffer; a buffer too small for it gets nothing past its end and a reply size of 0.
TEST_F(PushCommandTest, StatsAreRepliedAsOneObjectThatFitsTheHostsBuffer)
{
    EXPECT_EQ(push("{\"cmd\":\"get_gps_stats\"}", 1024), 1);
    const std::string text = reply();
    ASSERT_GT(reply_size_, 0);
    // The size again counts the NUL, so the text itself is one shorter.
    EXPECT_EQ(static_cast<std::size_t>(reply_size_), text.size() + 1);
    json_object *obj = json_tokener_parse(text.c_str());
    ASSERT_NE(obj, nullptr) << text;
    EXPECT_EQ(json_object_get_int(json_object_object_get(obj, "ret")), 0);
    // Walks the enum up to count_, so a counter added there is checked as soon as it exists and
    // has to appear in the reply under its name.
    for (int i = 0; i < static_cast<int>(gps_stat::count_); ++i) {
        const char *name = gps_stat_name(static_cast<gps_stat>(i));
        json_object *member = json_object_object_get(obj, name);
        ASSERT_NE(member, nullptr) << name;
        EXPECT_TRUE(json_object_is_type(member, json_type_int)) << name;
    }
    // These members are looked up by literal name because they are checked apart from the gps_stat
    // loop above.
    for (const char *name : {"spool_batches", "spool_bytes", "spool_oldest_age_s"}) {
        EXPECT_NE(json_object_object_get(obj, name), nullptr) << name;
    }
    // Frees the parsed tree. The members looked up above belong to it, so none may be used after
    // this.
    json_object_put(obj);

    const int32_t small = static_cast<int32_t>(text.size()); // one byte short of the NUL
    EXPECT_EQ(push("{\"cmd\":\"get_gps_stats\"}", small), 1);
    EXPECT_EQ(reply_size_, 0);
    EXPECT_EQ(reply_[0], '\0');
    EXPECT_TRUE(canaries_intact(small));
}

TEST_F(PushCommandTest, CommandsWithoutAReplyBufferStillRun)
{
    // A named string, because the request carries its address and a temporary would be gone before
    // the push reads it.
    std::string command = "{\"cmd\":\"update_config\"}";
    const std::string request =
        "{\"cmd\":" + address(command.c_str()) + ",\"ret\":0,\"ret_buf_size\":64,\"ret_size\":0}";
    // Both reply addresses are 0 although a buffer size of 64 is given. The command must run
    // without writing through them.
    EXPECT_EQ(deal_nvr_push_msg(request.c_str()), 1);
    EXPECT_TRUE(log_.contains(LOG_LEVEL_PROGRESS, "[GPS] update config complete"));
}

TEST_F(PushCommandTest, UpdateGpsConfigRereadsAndRepliesNothing)
{
    // Written after the sender has started, so the new values can come just from reading the file
    // again. The address has no final slash; one is added before AddGPSInfo.jsp.
    write_file("var/platform/gps_config.json", "{\"url\":\"http://10.0.0.1/x\",\"interval\":4}");
    EXPECT_EQ(push("{\"cmd\":\"update_gps_config\"}", 64), 1);
    // An untouched buffer together with the -7 below shows that this command sends no reply, not
    // even an empty one.
    EXPECT_TRUE(canaries_intact(0));
    EXPECT_EQ(reply_size_, -7);
    gps_upload_settings s{};
    gps_sender_settings(&s);
    EXPECT_STREQ(s.url, "http://10.0.0.1/x/AddGPSInfo.jsp");
    EXPECT_EQ(s.interval, 4);
}

TEST_F(PushCommandTest, OtherCommandObjectsAreIgnored)
{
    // Drops the lines written while the sender started, so the empty log below speaks for the
    // unknown command.
    log_.clear();
    EXPECT_EQ(push("{\"cmd\":\"reboot\"}", 64), 1);
    EXPECT_TRUE(canaries_intact(0));
    EXPECT_TRUE(log_.lines().empty());
    // An object without "cmd" also returns 1, but it is logged, whereas an unknown command name
    // passes silently.
    EXPECT_EQ(push("{\"param\":{}}", 64), 1);
    EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "cmd == NULL"));
    EXPECT_TRUE(canaries_intact(0));
}

TEST_F(PushCommandTest, GpsInfoStoresAndAppliesItsParam)
{
    // Three things have to follow from this one push: the reply, the settings in use and the
    // stored file.
    EXPECT_EQ(push("{\"cmd\":\"gps_info\",\"param\":{\"url\":\"http://10.1.2.3:8080/"
                   "GPS\",\"interval\":3,\"extra\":[1]}}",
                   64),
              1);
    EXPECT_EQ(reply(), "{\"ret\":0}");
    EXPECT_EQ(reply_size_, 10);
    gps_upload_settings s{};
    gps_sender_settings(&s);
    EXPECT_STREQ(s.url, "http://10.1.2.3:8080/GPS/AddGPSInfo.jsp");
    EXPECT_EQ(s.interval, 3);
    // The file keeps the address as it was sent, without the AddGPSInfo.jsp that the active
    // settings carry. Storing the completed address would append the suffix again on the next
    // read.
    json_object *file = json_object_from_file("var/platform/gps_config.json");
    ASSERT_NE(file, nullptr);
    EXPECT_STREQ(json_object_get_string(json_object_object_get(file, "url")), "http://10.1.2.3:8080/GPS");
    EXPECT_EQ(json_object_get_int(json_object_object_get(file, "interval")), 3);
    EXPECT_NE(json_object_object_get(file, "extra"), nullptr); // stored as it came
    json_object_put(file);
}

TEST_F(PushCommandTest, GpsInfoRefusals)
{
    // Compared after each row, so a refused request that still changed the settings is noticed.
    gps_upload_settings before{};
    gps_sender_settings(&before);
    // A complete command that differs from the current settings. If a row were accepted by
    // mistake, the new address would show.
    const std::string good = "{\"cmd\":\"gps_info\",\"param\":{\"url\":\"http://10.9.9.9/\",\"interval\":9}}";
    struct Row {
        const char *legend;
        std::string request_tail; // members after "cmd"
        std::vector<const char *> logs;
    };
    // Its address goes into the request prefix on the next line, so this string must not be
    // changed or moved while the rows run.
    std::string command = good;
    // Left without a closing brace on purpose; each row's tail adds its own members and closes the
    // object.
    const std::string cmd = "{\"cmd\":" + address(command.c_str());
    int32_t size_slot = -7;
    std::vector<char> buf(64, '#');
    const std::string ret = ",\"ret\":" + address(buf.data());
    const std::string ret_size = ",\"ret_size\":" + address(&size_slot);
    // A missing member is noticed while the request is read and logs "-1". An address of 0 is
    // present, so it gets as far as deal_nvr_push_msg2, which logs the null pointer, and the
    // caller then adds a line of its own.
    const std::vector<Row> rows = {
        {"no ret_size", ",\"cmd_size\":10" + ret + ",\"ret_buf_size\":64}", {"-1"}},
        {"no cmd_size", ret + ",\"ret_buf_size\":64" + ret_size + "}", {"-1"}},
        {"ret 0",
         ",\"cmd_size\":10,\"ret\":0,\"ret_buf_size\":64" + ret_size + "}",
         {"ret_buf == NULL", "!deal_nvr_push_msg2"}},
        {"ret_size 0",
         ",\"cmd_size\":10" + ret + ",\"ret_buf_size\":64,\"ret_size\":0}",
         {"ret_size == NULL", "!deal_nvr_push_msg2"}},
    };
    for (const Row &row : rows) {
        log_.clear();
        // Returns 1 even though the command is refused, unlike a refused raw request, which
        // returns 0. The log and the unchanged state are the evidence here.
        EXPECT_EQ(deal_nvr_push_msg((cmd + row.request_tail).c_str()), 1) << row.legend;
        for (const char *line : row.logs) {
            EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, line)) << row.legend << ": " << line;
        }
        EXPECT_EQ(size_slot, -7) << row.legend;
        EXPECT_EQ(buf[0], '#') << row.legend;
        gps_upload_settings now{};
        gps_sender_settings(&now);
        EXPECT_STREQ(now.url, before.url) << row.legend;
        EXPECT_EQ(now.interval, before.interval) << row.legend;
    }
    // Nothing may have been stored either, or the refused settings would come into force at the
    // next read of the file.
    EXPECT_EQ(read_file("var/platform/gps_config.json"), "");

    log_.clear();
    // Without "param" there is no reply at all, and the buffer stays as it was.
    EXPECT_EQ(push("{\"cmd\":\"gps_info\"}", 64), 1);
    EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "jso_param == NULL || is_error(jso_param)"));
    EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "!deal_nvr_push_msg2"));
    EXPECT_TRUE(canaries_intact(0));

    log_.clear();
    // With "param" but no address inside it the sender does answer: {"ret":-1} is 10 characters,
    // 11 with the NUL. The file is still not written.
    EXPECT_EQ(push("{\"cmd\":\"gps_info\",\"param\":{\"interval\":2}}", 64), 1);
    EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "url == NULL"));
    EXPECT_EQ(reply(), "{\"ret\":-1}");
    EXPECT_EQ(reply_size_, 11);
    EXPECT_EQ(read_file("var/platform/gps_config.json"), "");
}

TEST_F(PushCommandTest, GpsInfoWhoseReplyDoesNotFitIsStillApplied)
{
    log_.clear();
    // The settings are applied before the reply is written, so a buffer of 5 bytes loses the
    // answer but not the change. A caller must not take a reply size of 0 as proof that nothing
    // happened.
    EXPECT_EQ(push("{\"cmd\":\"gps_info\",\"param\":{\"url\":\"http://10.7.7.7/\"}}", 5), 1);
    EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "ret-1 >= ret_buf_size"));
    EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "!deal_nvr_push_msg2"));
    EXPECT_EQ(reply_size_, 0);
    EXPECT_EQ(reply_[0], '\0');
    EXPECT_TRUE(canaries_intact(5));
    gps_upload_settings s{};
    gps_sender_settings(&s);
    // The address sent ends in a slash and no second one is added. The interval was left out and
    // becomes 0.
    EXPECT_STREQ(s.url, "http://10.7.7.7/AddGPSInfo.jsp");
    EXPECT_EQ(s.interval, 0);
}

TEST(PushMsg2, NullArgumentsAreRefused)
{
    gps_test::LogCapture log;
    char buf[16];
    int32_t size = 0;
    // Calls the function directly, since a pushed request cannot show which argument was tested
    // first. Each of the first three calls has one null pointer and is otherwise complete.
    EXPECT_EQ(deal_nvr_push_msg2(nullptr, 0, buf, 16, &size), 0);
    EXPECT_EQ(deal_nvr_push_msg2("{}", 0, nullptr, 16, &size), 0);
    EXPECT_EQ(deal_nvr_push_msg2("{}", 0, buf, 16, nullptr), 0);
    // Here the pointers are valid and the object is empty, so the refusal comes from the missing
    // "param" and not from an argument check.
    EXPECT_EQ(deal_nvr_push_msg2("{}", 0, buf, 16, &size), 0);
    EXPECT_TRUE(log.contains(LOG_LEVEL_FAILURE, "cmd_text == NULL"));
    EXPECT_TRUE(log.contains(LOG_LEVEL_FAILURE, "ret_buf == NULL"));
    EXPECT_TRUE(log.contains(LOG_LEVEL_FAILURE, "ret_size == NULL"));
    EXPECT_TRUE(log.contains(LOG_LEVEL_FAILURE, "jso_param == NULL || is_error(jso_param)"));
}

} // namespace
