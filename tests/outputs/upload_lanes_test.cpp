// The upload over several connections, and across stops and restarts of the sender: every
// device's fixes reach the server in the order they were made, whatever the number of
// connections, a connection that the server refuses, a stop, or a change of the number.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "gps_clock.h"
#include "gps_config_file.h"
#include "gps_sender.h"
#include "gps_settings.h"
#include "gps_spool.h"
#include "gps_stats.h"
#include "gps_upload.h"
#include "gps_upload_lanes.h"
#include "os_support.h"
#include "support/http_recorder.h"
#include "support/outputs_env.h"
#include "test_platform.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using gps_test::HttpRecorder;
using gps_test::RecordedRequest;

struct PostedFix {
    std::string id;
    double speed; // the test's sequence number of the fix
};

std::vector<PostedFix> fixes_of(const RecordedRequest &req)
{
    std::vector<PostedFix> out;
    json_object *array = json_tokener_parse(req.form.count("param") ? req.form.at("param").c_str() : "");
    for (std::size_t i = 0; array != nullptr && i < json_object_array_length(array); ++i) {
        json_object *o = json_object_array_get_idx(array, i);
        out.push_back({json_object_get_string(json_object_object_get(o, "id")),
                       json_object_get_double(json_object_object_get(o, "Speed"))});
    }
    json_object_put(array);
    return out;
}

// Per device, the sequence numbers the server took (2xx), in the order it took them.
std::map<std::string, std::vector<int>> taken_by_device(const std::vector<RecordedRequest> &requests)
{
    std::map<std::string, std::vector<int>> out;
    for (const RecordedRequest &r : requests) {
        if (r.refused) {
            continue;
        }
        for (const PostedFix &f : fixes_of(r)) {
            out[f.id].push_back(static_cast<int>(f.speed));
        }
    }
    return out;
}

std::vector<int> one_to(int n)
{
    std::vector<int> v;
    for (int i = 1; i <= n; ++i) {
        v.push_back(i);
    }
    return v;
}

void upload(const std::string &id, int seq)
{
    gps_device *dev = gps_sender_find_dev(id.c_str());
    gpsvalue fix = gps_test::make_fix(dev != nullptr ? dev : gps_sender_add_dev(id.c_str()));
    fix.speed = seq;
    gps_sender_http_upload(&fix);
}

std::vector<std::string> device_ids(int n)
{
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
        ids.push_back("DEV-" + std::to_string(i));
    }
    return ids;
}

// Fixes 1..rounds of every device, the devices taking turns, as a fleet reports.
void upload_rounds(const std::vector<std::string> &ids, int first, int last)
{
    for (int seq = first; seq <= last; ++seq) {
        for (const std::string &id : ids) {
            upload(id, seq);
        }
    }
}

class UploadLanesTest : public ::testing::Test {
  protected:
    void TearDown() override
    {
        gps_upload_set_timeouts(GPS_UPLOAD_TIMEOUTS_DEFAULT);
        gps_upload_set_backoff(GPS_UPLOAD_BACKOFF_DEFAULT);
    }
    // Ends the open batches and waits until the spools are empty.
    void finish()
    {
        clock.advance(41);
        gps_sender_upload_idle();
        ASSERT_TRUE(gps_upload_wait_drained(10000));
    }

    gps_test::ScopedTimeZone tz{"CST-8"};
    gps_test::TestClock clock;
    gps_test::LogCapture log;
    HttpRecorder server;
};

TEST_F(UploadLanesTest, SeveralConnectionsCarryEveryDevicesFixesInOrder)
{
    gps_test::SenderEnv env("", "", GPS_UPLOAD_CONNECTIONS_DEFAULT);
    ASSERT_TRUE(env.set_config(server.base_url(), 0));
    ASSERT_EQ(gps_uploader_connections(), 4);
    const std::vector<std::string> ids = device_ids(40);
    upload_rounds(ids, 1, 20);
    finish();

    const std::vector<RecordedRequest> requests = server.requests();
    std::map<std::string, std::vector<int>> expected;
    for (const std::string &id : ids) {
        expected[id] = one_to(20);
    }
    EXPECT_EQ(taken_by_device(requests), expected);
    std::map<int, int> posts_of_lane;
    std::set<int> connections;
    for (const RecordedRequest &r : requests) {
        const std::vector<PostedFix> fixes = fixes_of(r);
        ASSERT_FALSE(fixes.empty());
        const int lane = gps_upload_lane_of(fixes[0].id.c_str(), 4);
        for (const PostedFix &f : fixes) {
            EXPECT_EQ(gps_upload_lane_of(f.id.c_str(), 4), lane) << "a batch holds one connection's devices";
        }
        // Each connection's first batch is its first fix alone, then sixes; the last closes idle.
        if (posts_of_lane[lane]++ == 0) {
            EXPECT_EQ(fixes.size(), 1u);
        } else {
            EXPECT_LE(fixes.size(), 6u);
        }
        connections.insert(r.remote_port);
    }
    EXPECT_EQ(posts_of_lane.size(), 4u) << "every connection carried some of the devices";
    EXPECT_GE(connections.size(), 2u) << "posts went over several connections at once";
}

// The server refuses every post of one connection for a while: the others go on, that one's
// batches wait in its spool, and once it is taken again its devices' fixes arrive complete and
// in order.
TEST_F(UploadLanesTest, AConnectionTheServerRefusesHoldsUpOnlyItsOwnDevices)
{
    gps_upload_set_backoff({50, 200});
    gps_test::SenderEnv env("", "", 4);
    ASSERT_TRUE(env.set_config(server.base_url(), 0));
    const int refused_lane = 2;
    server.refuse_while([&](const RecordedRequest &r) {
        const std::vector<PostedFix> fixes = fixes_of(r);
        return !fixes.empty() && gps_upload_lane_of(fixes[0].id.c_str(), 4) == refused_lane;
    });
    const std::vector<std::string> ids = device_ids(24);
    upload_rounds(ids, 1, 13);
    clock.advance(41);
    gps_sender_upload_idle();

    std::map<std::string, std::vector<int>> others;
    std::size_t refused_devices = 0;
    for (const std::string &id : ids) {
        if (gps_upload_lane_of(id.c_str(), 4) == refused_lane) {
            ++refused_devices;
        } else {
            others[id] = one_to(13);
        }
    }
    ASSERT_GT(refused_devices, 0u);
    auto refusals = [&] {
        std::size_t n = 0;
        for (const RecordedRequest &r : server.requests()) {
            n += r.refused ? 1 : 0;
        }
        return n;
    };
    const auto until = std::chrono::steady_clock::now() + 10s;
    while ((taken_by_device(server.requests()) != others || refusals() < 3) &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(taken_by_device(server.requests()), others) << "the other connections went on";
    EXPECT_GE(refusals(), 3u) << "the refused connection tried again";
    EXPECT_GT(gps_stats_spool().batches, 0u) << "its batches wait";
    EXPECT_TRUE(log.contains_text("status 503, batch kept for a retry"));

    server.refuse_while({});
    ASSERT_TRUE(gps_upload_wait_drained(10000));
    std::map<std::string, std::vector<int>> all;
    for (const std::string &id : ids) {
        all[id] = one_to(13);
    }
    EXPECT_EQ(taken_by_device(server.requests()), all);
}

// What waits at a stop (the open batches, the batches the server has not taken) is posted after
// the next start, each device's fixes in order.
TEST_F(UploadLanesTest, WhatWaitsAtAStopIsPostedAfterTheNextStartInOrder)
{
    gps_test::ScopedWorkDir dir;
    const gps_test::ClosedPort closed;
    const int port = closed.port();
    gps_test::write_file(GPS_CONFIG_PATH, "{\"url\":\"http://127.0.0.1:" + std::to_string(port) +
                                              "/GPS/jsp/\",\"interval\":0,\"connections\":1}");
    std::vector<std::string> ids;
    ASSERT_EQ(gps_sender_init(), 1);
    for (int i = 0; i < 9; ++i) { // one alone, six, and two left open
        ids.push_back("R" + std::to_string(i));
        upload(ids.back(), 1);
    }
    EXPECT_EQ(gps_upload_pending(), 2);
    gps_sender_cleanup();

    gps_test::write_file(GPS_CONFIG_PATH,
                         "{\"url\":\"" + server.base_url() + "\",\"interval\":0,\"connections\":1}");
    log.clear();
    ASSERT_EQ(gps_sender_init(), 1);
    ASSERT_TRUE(server.wait_for_requests(3, 10s));
    EXPECT_TRUE(log.contains_text("spool: 3 batches"));
    for (const auto &line : log.lines()) {
        EXPECT_FALSE(line.level == LOG_LEVEL_FAILURE && line.message.find("spool") != std::string::npos)
            << "an ordinary restart: " << line.message;
    }
    ASSERT_TRUE(gps_upload_wait_drained(5000));
    std::vector<std::string> posted;
    for (const RecordedRequest &r : server.requests()) {
        for (const PostedFix &f : fixes_of(r)) {
            posted.push_back(f.id);
        }
    }
    EXPECT_EQ(posted, ids);
    gps_sender_cleanup();
}

// A stop during a post that hangs ends the uploader at once; the batch stays for the next run.
TEST_F(UploadLanesTest, AStopDuringAHangingPostIsPromptAndKeepsTheBatch)
{
    gps_test::ScopedWorkDir dir;
    HttpRecorder silent(HttpRecorder::Reply::silent);
    gps_test::write_file(GPS_CONFIG_PATH, "{\"url\":\"" + silent.base_url() + "\",\"interval\":0}");
    ASSERT_EQ(gps_sender_init(), 1);
    upload("HANG", 1);
    ASSERT_TRUE(silent.wait_for_requests(1, 5s));
    const auto started = std::chrono::steady_clock::now();
    gps_sender_cleanup();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);

    gps_test::write_file(GPS_CONFIG_PATH, "{\"url\":\"" + server.base_url() + "\",\"interval\":0}");
    ASSERT_EQ(gps_sender_init(), 1);
    ASSERT_TRUE(server.wait_for_requests(1, 10s));
    EXPECT_EQ(taken_by_device(server.requests()), (std::map<std::string, std::vector<int>>{{"HANG", {1}}}));
    gps_sender_cleanup();
}

// A batch in the spool that holds no fix the upload can read (a record of a kind it does not
// know, from a later version say) is dropped, counted and logged, and the batch after it is
// posted.
TEST_F(UploadLanesTest, ASpooledBatchWithoutAFixIsDroppedAndTheNextIsPosted)
{
    gps_test::ScopedWorkDir dir;
    {
        gps_spool spool;
        ASSERT_TRUE(spool.open(gps_upload_lane_path(GPS_SPOOL_DIR, 0, 1)));
        spool.add(77, "not a fix", gps_clock_now(), true);
        gps_upload_fix fix{};
        std::snprintf(fix.id, sizeof fix.id, "%s", "NEXT");
        fix.longitude = 121.5;
        fix.latitude = 31.4;
        fix.status = 1;
        fix.speed = 7;
        fix.direction = 90;
        fix.now = gps_clock_now();
        char record[GPS_UPLOAD_RECORD_MAX];
        const std::size_t n = gps_upload_fix_record(fix, record);
        spool.add(GPS_UPLOAD_RECORD_FIX, std::string_view(record, n), fix.now, true);
        ASSERT_TRUE(spool.flush());
    }
    const uint64_t dropped = gps_stat_get(gps_stat::spool_dropped_damaged);
    gps_test::write_file(GPS_CONFIG_PATH,
                         "{\"url\":\"" + server.base_url() + "\",\"interval\":0,\"connections\":1}");
    ASSERT_EQ(gps_sender_init(), 1);
    ASSERT_TRUE(server.wait_for_requests(1, 10s));
    ASSERT_TRUE(gps_upload_wait_drained(5000));
    EXPECT_EQ(taken_by_device(server.requests()), (std::map<std::string, std::vector<int>>{{"NEXT", {7}}}));
    EXPECT_EQ(gps_stat_get(gps_stat::spool_dropped_damaged), dropped + 1);
    EXPECT_TRUE(log.contains_text("spool: a batch without a fix dropped"));
    gps_sender_cleanup();
}

// The body of a batch as the spool's first format held it: one fix of device id at seq.
std::string first_format_segment(const std::string &id, int seq)
{
    const std::string json =
        "[ { \"id\": \"" + id +
        "\", \"Lon\": 121.5, \"Lat\": 31.4, \"Status\": 1, \"Speed\": " + std::to_string(seq) +
        ".0, \"Direction\": 90.0, \"Time\": \"2024-05-17 16:03:09\" } ]";
    const std::string body = "size=1&param=" + gps_form_urlencode(json) + "&Reserved=1";
    std::string r(20, '\0');
    auto put32 = [&](std::size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            r[at + i] = static_cast<char>(v >> (8 * i));
        }
    };
    put32(0, 0x42535047);
    put32(4, static_cast<uint32_t>(body.size()));
    put32(8, 1000);
    put32(16, static_cast<uint32_t>(
                  crc32(0, reinterpret_cast<const Bytef *>(body.data()), static_cast<uInt>(body.size()))));
    return r + body;
}

// The number of connections changes between runs (from the first layout's one, to one, to four,
// to two) while the server is away: of the lanes that hold the same devices, the one with the
// older batch posts first, so each device's fixes still reach the server in the order made; the
// earlier folders go once they are empty, and the first layout's files are moved, not lost.
TEST_F(UploadLanesTest, AChangeOfConnectionsBetweenRunsKeepsEveryDevicesOrder)
{
    gps_test::ScopedWorkDir dir;
    const std::string root = GPS_SPOOL_DIR;
    fs::create_directories(root);
    gps_test::write_file(root + "/0000000000000001.spool", first_format_segment("OLD", 1));
    const std::vector<std::string> ids = device_ids(10);
    const gps_test::ClosedPort closed;
    const int down = closed.port();
    auto run_down = [&](int connections, int first, int last) {
        gps_test::write_file(GPS_CONFIG_PATH, "{\"url\":\"http://127.0.0.1:" + std::to_string(down) +
                                                  "/GPS/jsp/\",\"interval\":0,\"connections\":" +
                                                  std::to_string(connections) + "}");
        ASSERT_EQ(gps_sender_init(), 1);
        upload_rounds(ids, first, last);
        gps_sender_cleanup();
        clock.advance(60); // the next run comes later
    };
    run_down(1, 1, 7);
    EXPECT_FALSE(fs::exists(root + "/0000000000000001.spool")) << "moved into lane-0-of-1";
    run_down(4, 8, 15);
    ASSERT_TRUE(fs::is_directory(root + "/lane-0-of-1"));
    ASSERT_TRUE(fs::is_directory(root + "/lane-3-of-4"));

    gps_test::write_file(GPS_CONFIG_PATH,
                         "{\"url\":\"" + server.base_url() + "\",\"interval\":0,\"connections\":2}");
    ASSERT_EQ(gps_sender_init(), 1);
    upload_rounds(ids, 16, 20);
    finish();
    std::map<std::string, std::vector<int>> expected{{"OLD", {1}}};
    for (const std::string &id : ids) {
        expected[id] = one_to(20);
    }
    EXPECT_EQ(taken_by_device(server.requests()), expected);
    EXPECT_TRUE(log.contains_text("go first"));
    gps_sender_cleanup();
    std::set<std::string> left;
    for (const auto &e : fs::directory_iterator(root)) {
        left.insert(e.path().filename().string());
    }
    EXPECT_EQ(left, (std::set<std::string>{"lane-0-of-2", "lane-1-of-2"}));
    EXPECT_FALSE(log.contains_text("not the spool's"));
}

} // namespace
