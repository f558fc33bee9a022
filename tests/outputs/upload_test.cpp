// The HTTP upload against a real HTTP server on loopback: the request, the batching, the idle
// post, the form encoding, and the failures that drop a batch.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gps_stats.h"

#include "gps_upload.h"
#include "support/http_recorder.h"
#include "support/outputs_env.h"
#include "wait_until.h"

namespace {

using gps_test::HttpRecorder;
using gps_test::RecordedRequest;
using namespace std::chrono_literals;

const char *const CONTENT_TYPE = "application/x-www-form-urlencoded; charset=utf-8";

std::string upload_url(const std::string &base)
{
    return base + "AddGPSInfo.jsp";
}

// The ids of the objects in a post's "param" array, as the server's form decoding gives them.
std::vector<std::string> posted_ids(const RecordedRequest &req)
{
    std::vector<std::string> ids;
    const auto param = req.form.find("param");
    if (param == req.form.end()) {
        ADD_FAILURE() << "no param in " << req.body;
        return ids;
    }
    json_object *array = json_tokener_parse(param->second.c_str());
    if (array == nullptr || !json_object_is_type(array, json_type_array)) {
        ADD_FAILURE() << "param is no JSON array: " << param->second;
        json_object_put(array);
        return ids;
    }
    for (std::size_t i = 0; i < json_object_array_length(array); ++i) {
        ids.emplace_back(
            json_object_get_string(json_object_object_get(json_object_array_get_idx(array, i), "id")));
    }
    json_object_put(array);
    return ids;
}

class UploadTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(env.set_config(server.base_url(), 0)); }
    void TearDown() override
    {
        gps_upload_set_timeouts(GPS_UPLOAD_TIMEOUTS_DEFAULT);
        gps_upload_set_backoff(GPS_UPLOAD_BACKOFF_DEFAULT);
    }

    void upload(const char *id)
    {
        const gpsvalue fix = gps_test::make_fix(env.device(id));
        gps_sender_http_upload(&fix);
    }
    // A first post at the current time, so that the next 40 seconds belong to the batch.
    void post_once_now(const char *id = "FIRST")
    {
        const std::size_t before = server.request_count();
        upload(id);
        ASSERT_TRUE(server.wait_for_requests(before + 1, 5s));
        ASSERT_EQ(gps_upload_pending(), 0);
    }
    bool failure_logged() const { return log.contains_text("curl_easy_perform(curl) != CURLE_OK"); }
    // Waits until a failure line starting with prefix was logged, and gives it.
    std::string wait_for_line(const std::string &prefix, std::chrono::milliseconds timeout = 10s) const
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        do {
            for (const auto &line : log.lines()) {
                if (line.level == LOG_LEVEL_FAILURE && line.message.rfind(prefix, 0) == 0) {
                    return line.message;
                }
            }
            std::this_thread::sleep_for(5ms);
        } while (std::chrono::steady_clock::now() < until);
        return "";
    }

    gps_test::ScopedTimeZone tz{"CST-8"};
    gps_test::TestClock clock;
    HttpRecorder server;
    gps_test::SenderEnv env;
    gps_test::LogCapture log;
};

TEST_F(UploadTest, FirstFixIsPostedAtOnceAloneAsTheFormOfThePage)
{
    const gpsvalue fix = gps_test::make_fix(env.device("NVR01"), -121.50945, 31.45205);
    gps_sender_http_upload(&fix);

    ASSERT_TRUE(server.wait_for_requests(1, 5s));
    const RecordedRequest req = server.requests()[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/GPS/jsp/AddGPSInfo.jsp");
    EXPECT_EQ(req.header("Content-Type"), CONTENT_TYPE);
    EXPECT_EQ(req.header("Content-Length"), std::to_string(req.body.size()));
    EXPECT_EQ(req.body.rfind("size=1&param=", 0), 0u) << req.body;
    EXPECT_TRUE(req.body.ends_with("&Reserved=1")) << req.body;
    EXPECT_EQ(req.form.size(), 3u);
    EXPECT_EQ(req.form.at("size"), "1");
    EXPECT_EQ(req.form.at("Reserved"), "1");

    json_object *array = json_tokener_parse(req.form.at("param").c_str());
    ASSERT_NE(array, nullptr) << req.form.at("param");
    ASSERT_EQ(json_object_array_length(array), 1u);
    json_object *obj = json_object_array_get_idx(array, 0);
    std::vector<std::string> keys;
    json_object_object_foreach(obj, key, value)
    {
        (void)value;
        keys.emplace_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "Lon", "Lat", "Status", "Speed", "Direction", "Time"}))
        << "no altitude";
    EXPECT_STREQ(json_object_get_string(json_object_object_get(obj, "id")), "NVR01");
    EXPECT_DOUBLE_EQ(json_object_get_double(json_object_object_get(obj, "Lon")), -121.50945);
    EXPECT_DOUBLE_EQ(json_object_get_double(json_object_object_get(obj, "Lat")), 31.45205);
    EXPECT_EQ(json_object_get_int(json_object_object_get(obj, "Status")), 1);
    EXPECT_DOUBLE_EQ(json_object_get_double(json_object_object_get(obj, "Speed")), 10.5);
    EXPECT_DOUBLE_EQ(json_object_get_double(json_object_object_get(obj, "Direction")), 90.0);
    EXPECT_EQ(json_object_get_string(json_object_object_get(obj, "Time")),
              gps_test::local_time_text(clock.now()));
    json_object_put(array);
    EXPECT_EQ(gps_upload_pending(), 0);
    EXPECT_FALSE(failure_logged());
}

TEST_F(UploadTest, SixthFixPostsTheSixInArrivalOrder)
{
    post_once_now();
    const std::vector<std::string> ids{"D1", "D2", "D3", "D4", "D5", "D6"};
    for (std::size_t i = 0; i < ids.size(); ++i) {
        clock.advance(1);
        upload(ids[i].c_str());
        if (i + 1 < ids.size()) {
            EXPECT_EQ(gps_upload_pending(), static_cast<int>(i + 1));
            EXPECT_EQ(server.request_count(), 1u);
        }
    }
    ASSERT_TRUE(server.wait_for_requests(2, 5s));
    const RecordedRequest req = server.requests()[1];
    EXPECT_EQ(req.form.at("size"), "6");
    EXPECT_EQ(posted_ids(req), ids);
    EXPECT_EQ(gps_upload_pending(), 0);
}

TEST_F(UploadTest, FixFiftySecondsAfterThePostJoinsAndPostsTheWaitingOnes)
{
    post_once_now();
    const int64_t posted = clock.now();
    for (const char *id : {"D1", "D2", "D3"}) {
        clock.advance(1);
        upload(id);
    }
    EXPECT_EQ(gps_upload_pending(), 3);
    clock.set(posted + 50);
    upload("D4");
    ASSERT_TRUE(server.wait_for_requests(2, 5s));
    EXPECT_EQ(server.requests()[1].form.at("size"), "4");
    EXPECT_EQ(posted_ids(server.requests()[1]), (std::vector<std::string>{"D1", "D2", "D3", "D4"}));
}

TEST_F(UploadTest, IdleTurnPostsAWaitingBatchFortySecondsAfterThePost)
{
    post_once_now();
    const int64_t posted = clock.now();
    for (const char *id : {"D1", "D2", "D3"}) {
        clock.advance(1);
        upload(id);
    }
    clock.set(posted + 39);
    gps_sender_upload_idle();
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(gps_upload_pending(), 3);

    clock.set(posted + 40);
    gps_sender_upload_idle();
    ASSERT_TRUE(server.wait_for_requests(2, 5s));
    EXPECT_EQ(server.requests()[1].form.at("size"), "3");
    EXPECT_EQ(posted_ids(server.requests()[1]), (std::vector<std::string>{"D1", "D2", "D3"}));
    EXPECT_EQ(gps_upload_pending(), 0);
}

TEST_F(UploadTest, WorkerPostsAWaitingBatchWithoutFurtherFixes)
{
    post_once_now();
    clock.advance(1);
    upload("D1");
    EXPECT_EQ(gps_upload_pending(), 1);
    clock.advance(40);
    // Nothing else arrives: the worker's own turn posts the batch.
    ASSERT_TRUE(server.wait_for_requests(2, 5s));
    EXPECT_EQ(posted_ids(server.requests()[1]), (std::vector<std::string>{"D1"}));
}

TEST_F(UploadTest, IntervalOneLetsOneFixPerDeviceAndMinuteThrough)
{
    ASSERT_TRUE(env.set_config(server.base_url(), 1));
    const int64_t start = clock.now();
    for (int s = 0; s <= 130; ++s) {
        clock.set(start + s);
        upload("D1");
    }
    // Fixes at 0, 60 and 120 seconds pass, each 40 s or more after the previous post.
    ASSERT_TRUE(server.wait_for_requests(3, 5s));
    EXPECT_EQ(server.request_count(), 3u);
    for (const auto &req : server.requests()) {
        EXPECT_EQ(req.form.at("size"), "1");
    }
}

TEST_F(UploadTest, ReservedCharactersInIdentifiersSurviveFormDecoding)
{
    // Identifiers that would end the value, start a field, turn into a space or into another
    // byte, or break the JSON string if they reached the body as they stand.
    const std::vector<std::string> ids{"A&size=99", "B+C", "100%25", "x=y", "sp ace", "q\"uo\\te"};
    post_once_now(ids[0].c_str());
    for (std::size_t i = 1; i < ids.size(); ++i) {
        upload(ids[i].c_str());
    }
    upload("LAST");
    ASSERT_TRUE(server.wait_for_requests(2, 5s));
    const auto requests = server.requests();
    EXPECT_EQ(posted_ids(requests[0]), (std::vector<std::string>{ids[0]}));
    std::vector<std::string> rest(ids.begin() + 1, ids.end());
    rest.emplace_back("LAST");
    EXPECT_EQ(posted_ids(requests[1]), rest);
    for (const auto &req : requests) {
        EXPECT_EQ(req.form.size(), 3u) << req.body;
        EXPECT_EQ(std::count(req.body.begin(), req.body.end(), '&'), 2) << req.body;
    }
    EXPECT_EQ(requests[0].form.at("size"), "1");
}

TEST_F(UploadTest, BatchLongerThanTwoKilobytesIsPostedWhole)
{
    post_once_now();
    std::vector<std::string> ids;
    for (char c : std::string("abcdef")) {
        ids.push_back(std::string(58, '&') + c); // 59 characters, each "&" three in the body
    }
    for (const auto &id : ids) {
        upload(id.c_str());
    }
    ASSERT_TRUE(server.wait_for_requests(2, 5s));
    const RecordedRequest req = server.requests()[1];
    EXPECT_GT(req.body.size(), 2048u);
    EXPECT_EQ(posted_ids(req), ids);
}

TEST_F(UploadTest, LargeResponseIsTakenWhole)
{
    HttpRecorder large(HttpRecorder::Reply::large_body);
    ASSERT_TRUE(env.set_config(large.base_url(), 0));
    upload("D1");
    ASSERT_TRUE(large.wait_for_requests(1, 5s));
    ASSERT_TRUE(gps_upload_wait_drained(5000));
    EXPECT_FALSE(failure_logged()) << "a write callback that refused the body would fail the transfer";
}

TEST_F(UploadTest, ProductionTimeLimitsAreTenAndFiveSeconds)
{
    const gps_upload_timeouts t = gps_upload_get_timeouts();
    EXPECT_EQ(t.total_ms, 10000);
    EXPECT_EQ(t.connect_ms, 5000);
}

TEST_F(UploadTest, UnregisteredDeviceAndNullFixAreRefused)
{
    gps_device stranger{};
    std::snprintf(stranger.id, sizeof(stranger.id), "NOT-REGISTERED");
    const gpsvalue fix = gps_test::make_fix(&stranger);
    gps_sender_http_upload(&fix);
    gps_sender_http_upload(nullptr);
    EXPECT_TRUE(log.contains(LOG_LEVEL_FAILURE, "gps_sender_find_dev return null"));
    EXPECT_TRUE(log.contains(LOG_LEVEL_FAILURE, "gpsdata == NULL"));
    EXPECT_EQ(stranger.last_upload_time, 0);
    EXPECT_EQ(gps_upload_pending(), 0);
    EXPECT_EQ(server.request_count(), 0u);
}

// A switched-off upload (no "http://") keeps its batches spooled; they go out, in order, to the
// URL in force once it is on again.
TEST_F(UploadTest, ASwitchedOffUploadKeepsItsBatchesSpooledUntilItIsOnAgain)
{
    post_once_now();
    clock.advance(1);
    upload("D1");
    const std::string https_base = "https://127.0.0.1:" + std::to_string(server.port()) + "/GPS/jsp/";
    ASSERT_TRUE(env.set_config(https_base, 0));
    clock.advance(40);
    gps_sender_upload_idle();
    EXPECT_EQ(gps_upload_pending(), 0);
    EXPECT_EQ(gps_stats_spool().batches, 1u);
    gps_sender_upload_idle();
    EXPECT_EQ(server.request_count(), 1u);

    ASSERT_TRUE(env.set_config(server.base_url(), 0));
    ASSERT_TRUE(server.wait_for_requests(2, 5s));
    EXPECT_EQ(posted_ids(server.requests()[1]), (std::vector<std::string>{"D1"}));
    ASSERT_TRUE(gps_upload_wait_drained(5000));
    EXPECT_EQ(gps_stats_spool().batches, 0u);
}

// A refused connection is logged with the URL, the body and the transfer's error; the batch
// stays spooled, and the batches made meanwhile follow it, in the order they were made, once
// the server is there.
TEST_F(UploadTest, BatchesMadeWhileTheServerIsDownReachItInOrder)
{
    gps_upload_set_backoff({50, 200});
    const gps_test::ClosedPort closed;
    const int port = closed.port();
    const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/GPS/jsp/";
    ASSERT_TRUE(env.set_config(base, 0));
    const uint64_t failed_before = gps_stat_get(gps_stat::posts_failed);
    upload("FIRST");
    const std::string prefix = "curl_easy_perform(curl) != CURLE_OK, " + upload_url(base) + ", size=1&param=";
    const std::string line = wait_for_line(prefix);
    ASSERT_FALSE(line.empty()) << "no line starting with " << prefix;
    EXPECT_NE(line.find("FIRST"), std::string::npos) << line;
    EXPECT_NE(line.find("&Reserved=1, "), std::string::npos) << "the transfer's error follows the body: " << line;

    std::vector<std::string> later;
    for (int i = 0; i < 12; ++i) {
        later.push_back("D" + std::to_string(i));
        upload(later.back().c_str());
    }
    ASSERT_TRUE(gps_upload_pending() == 0);
    EXPECT_EQ(gps_stats_spool().batches, 3u);
    EXPECT_GE(gps_stat_get(gps_stat::posts_failed) - failed_before, 1u);

    ASSERT_TRUE(env.set_config(server.base_url(), 0));
    ASSERT_TRUE(server.wait_for_requests(3, 10s));
    ASSERT_TRUE(gps_upload_wait_drained(5000));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(posted_ids(requests[0]), (std::vector<std::string>{"FIRST"}));
    EXPECT_EQ(posted_ids(requests[1]), std::vector<std::string>(later.begin(), later.begin() + 6));
    EXPECT_EQ(posted_ids(requests[2]), std::vector<std::string>(later.begin() + 6, later.end()));
}

TEST_F(UploadTest, FailureLineCarriesNoUserInfo)
{
    const gps_test::ClosedPort closed;
    const int port = closed.port();
    ASSERT_TRUE(env.set_config("http://gps:s3cr3t@127.0.0.1:" + std::to_string(port) + "/GPS/jsp/", 0));
    upload("D1");
    EXPECT_FALSE(wait_for_line("curl_easy_perform(curl) != CURLE_OK, http://127.0.0.1:" + std::to_string(port) +
                               "/GPS/jsp/AddGPSInfo.jsp, size=1&param=")
                     .empty());
    EXPECT_FALSE(log.contains_text("s3cr3t"));
}

// 500 is a failure of the server: logged with its status and retried until it is taken.
TEST_F(UploadTest, AServerAnswering500IsLoggedAndTheBatchIsPostedAgain)
{
    gps_upload_set_backoff({50, 100});
    HttpRecorder failing(HttpRecorder::Reply::status_500);
    ASSERT_TRUE(env.set_config(failing.base_url(), 0));
    upload("D1");
    ASSERT_TRUE(failing.wait_for_requests(3, 10s));
    EXPECT_FALSE(wait_for_line("status 500, batch kept for a retry, " + upload_url(failing.base_url())).empty());
    for (const auto &req : failing.requests()) {
        EXPECT_EQ(posted_ids(req), (std::vector<std::string>{"D1"}));
    }
    EXPECT_EQ(gps_stats_spool().batches, 1u);

    ASSERT_TRUE(env.set_config(server.base_url(), 0));
    ASSERT_TRUE(server.wait_for_requests(1, 10s));
    EXPECT_EQ(posted_ids(server.requests()[0]), (std::vector<std::string>{"D1"}));
}

// A 4xx refusal (other than 408 and 429) is for good: logged with its status, counted, dropped,
// and the batches behind it go on.
TEST_F(UploadTest, ABatchRefusedWith400IsDroppedAndTheNextGoesOn)
{
    HttpRecorder refusing(HttpRecorder::Reply::status_400);
    ASSERT_TRUE(env.set_config(refusing.base_url(), 0));
    const uint64_t refused_before = gps_stat_get(gps_stat::posts_refused);
    upload("D1");
    ASSERT_TRUE(refusing.wait_for_requests(1, 5s));
    const std::string prefix = "status 400, batch refused and dropped, " + upload_url(refusing.base_url()) + ", ";
    const std::string first = wait_for_line(prefix);
    ASSERT_FALSE(first.empty());
    EXPECT_NE(first.find("&Reserved=1"), std::string::npos) << "a short body is logged whole: " << first;
    ASSERT_TRUE(gps_upload_wait_drained(5000));
    EXPECT_EQ(gps_stat_get(gps_stat::posts_refused) - refused_before, 1u);
    EXPECT_EQ(refusing.request_count(), 1u);

    // A batch of six is longer than a log line carries: its first 256 bytes and its length. The
    // lines of refused batches are at most one a second.
    std::this_thread::sleep_for(1100ms);
    log.clear();
    for (const char *id : {"E0", "E1", "E2", "E3", "E4", "E5"}) {
        upload(id);
    }
    ASSERT_TRUE(refusing.wait_for_requests(2, 5s));
    const std::string body = refusing.requests()[1].body;
    ASSERT_GT(body.size(), 256u);
    const std::string line = wait_for_line(prefix);
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line, prefix + body.substr(0, 256) + "... (" + std::to_string(body.size()) + " bytes)");

    // More refused within a second of that line: counted and dropped, with no line of their own;
    // the next line, a second later, says how many went without one.
    log.clear();
    for (int i = 0; i < 12; ++i) { // two batches of six
        upload(("G" + std::to_string(i)).c_str());
    }
    ASSERT_TRUE(gps_test::wait_until(
        [&] { return gps_stat_get(gps_stat::posts_refused) - refused_before == 4; }, 5s));
    std::this_thread::sleep_for(1100ms);
    for (int i = 12; i < 18; ++i) { // a third, a second after the others
        upload(("H" + std::to_string(i)).c_str());
    }
    ASSERT_TRUE(gps_test::wait_until(
        [&] { return gps_stat_get(gps_stat::posts_refused) - refused_before == 5; }, 5s));
    std::vector<std::string> lines;
    for (const auto &l : log.lines()) {
        if (l.level == LOG_LEVEL_FAILURE && l.message.rfind(prefix, 0) == 0) {
            lines.push_back(l.message);
        }
    }
    // Every refused batch is in a line or in a later line's count (the last batch's line passes:
    // it came more than a second after any other), and fewer lines than batches were written.
    std::size_t accounted = 0;
    for (const std::string &l : lines) {
        unsigned long long more = 0;
        const std::size_t at = l.rfind(" (");
        if (at != std::string::npos && l.ends_with(" more since the last such line)")) {
            more = std::stoull(l.substr(at + 2));
        }
        accounted += 1 + more;
    }
    EXPECT_EQ(accounted, 3u);
    EXPECT_LT(lines.size(), 3u);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("H12"), std::string::npos) << lines.back();
}

// A server that never answers holds neither the caller nor later posts past the time limit.
TEST_F(UploadTest, AHangingServerHoldsNoCallerAndTheTransferEndsAtTheTimeLimit)
{
    HttpRecorder silent(HttpRecorder::Reply::silent);
    ASSERT_TRUE(env.set_config(silent.base_url(), 0));
    gps_upload_set_timeouts({300, 200}); // the production limits would hold the test for 10 s
    const auto started = std::chrono::steady_clock::now();
    upload("D1");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 200ms) << "the worker's call waited for the post";
    ASSERT_TRUE(silent.wait_for_requests(1, 5s));
    EXPECT_FALSE(wait_for_line("curl_easy_perform(curl) != CURLE_OK, " + upload_url(silent.base_url())).empty());
    EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
    EXPECT_EQ(gps_stats_spool().batches, 1u) << "the batch stays for a retry";
}

} // namespace
