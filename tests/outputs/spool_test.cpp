// The upload spool on disk: order, survival across a reopen, damaged records, its bound, and
// the upload across a stop and a restart of the sender.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gps_config_file.h"
#include "gps_sender.h"
#include "gps_spool.h"
#include "gps_stats.h"
#include "gps_upload.h"
#include "support/http_recorder.h"
#include "support/outputs_env.h"
#include "test_platform.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kDir = "spool";

std::vector<std::string> drain(gps_spool &spool)
{
    std::vector<std::string> bodies;
    std::string body;
    while (spool.front(&body)) {
        bodies.push_back(body);
        spool.pop();
    }
    return bodies;
}

std::vector<fs::path> segment_files()
{
    std::vector<fs::path> files;
    for (const auto &entry : fs::directory_iterator(kDir)) {
        if (entry.path().extension() == ".spool") {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

class SpoolTest : public ::testing::Test {
  protected:
    gps_test::ScopedWorkDir dir;
    gps_test::LogCapture log;
};

TEST_F(SpoolTest, BatchesComeBackInOrderAcrossAReopenAndTakenOnesStayTaken)
{
    {
        gps_spool spool;
        ASSERT_TRUE(spool.open(kDir));
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(spool.append("body-" + std::to_string(i), 1000 + i));
        }
        EXPECT_EQ(spool.batches(), 5u);
        EXPECT_EQ(spool.oldest_time(), 1000);
        std::string body;
        ASSERT_TRUE(spool.front(&body));
        EXPECT_EQ(body, "body-0");
        spool.pop();
    }
    gps_spool again;
    ASSERT_TRUE(again.open(kDir));
    EXPECT_EQ(again.batches(), 4u);
    EXPECT_EQ(again.oldest_time(), 1001);
    ASSERT_TRUE(again.append("body-5", 1005));
    EXPECT_EQ(drain(again), (std::vector<std::string>{"body-1", "body-2", "body-3", "body-4", "body-5"}));
    EXPECT_EQ(again.bytes(), 0u);
    // Files of owner only: the bodies may name devices and positions. (Windows has no mode
    // bits: a file there takes its folder's permissions.)
#if !defined(_WIN32)
    for (const fs::path &file : segment_files()) {
        const fs::perms p = fs::status(file).permissions();
        EXPECT_EQ(p & (fs::perms::group_all | fs::perms::others_all), fs::perms::none) << file;
    }
#endif
}

// A process that died in a write leaves a record cut short: found at the next open, logged,
// counted and dropped, and nothing before it is lost.
TEST_F(SpoolTest, AHalfWrittenBatchIsDroppedAtOpenAndTheOthersStay)
{
    for (const std::size_t cut : {std::size_t{3}, std::size_t{25}}) {
        fs::remove_all(kDir);
        {
            gps_spool spool;
            ASSERT_TRUE(spool.open(kDir));
            ASSERT_TRUE(spool.append("first", 1));
            ASSERT_TRUE(spool.append("second batch", 2));
        }
        const fs::path file = segment_files().back();
        fs::resize_file(file, fs::file_size(file) - cut);
        const uint64_t damaged_before = gps_stat_get(gps_stat::spool_dropped_damaged);
        log.clear();
        gps_spool spool;
        ASSERT_TRUE(spool.open(kDir));
        EXPECT_TRUE(log.contains_text("spool: half-written batch dropped")) << cut;
        EXPECT_EQ(gps_stat_get(gps_stat::spool_dropped_damaged) - damaged_before, 1u);
        ASSERT_TRUE(spool.append("third", 3));
        EXPECT_EQ(drain(spool), (std::vector<std::string>{"first", "third"})) << cut;
    }
}

TEST_F(SpoolTest, TheOldestBatchesGoWhenTheBoundIsReached)
{
    gps_spool spool;
    ASSERT_TRUE(spool.open(kDir, 3 * (20 + 10)));
    const uint64_t dropped_before = gps_stat_get(gps_stat::spool_dropped_full);
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(spool.append("batch-" + std::to_string(i) + "...", i)); // 10 bytes each
    }
    EXPECT_EQ(spool.batches(), 3u);
    EXPECT_EQ(gps_stat_get(gps_stat::spool_dropped_full) - dropped_before, 2u);
    EXPECT_TRUE(log.contains_text("spool full, 1 oldest batches dropped"));
    EXPECT_EQ(drain(spool), (std::vector<std::string>{"batch-2...", "batch-3...", "batch-4..."}));
}

// A disk that refuses the spool (here its folder's name is taken by a file) does not stop the
// upload: the batches are kept in memory, in order, and counted as writes that failed.
TEST_F(SpoolTest, BatchesTheDiskRefusesAreKeptInMemoryInOrder)
{
    std::ofstream(kDir) << "not a folder";
    const uint64_t failed_before = gps_stat_get(gps_stat::spool_write_failed);
    gps_spool spool;
    EXPECT_FALSE(spool.open(kDir));
    ASSERT_TRUE(spool.append("one", 1));
    ASSERT_TRUE(spool.append("two", 2));
    EXPECT_EQ(spool.batches(), 2u);
    EXPECT_EQ(gps_stat_get(gps_stat::spool_write_failed) - failed_before, 2u);
    EXPECT_TRUE(log.contains_text("kept in memory"));
    EXPECT_EQ(drain(spool), (std::vector<std::string>{"one", "two"}));
}

// A form body of percent-encoded JSON is stored deflated (the spool's bytes are what the disk
// holds) and comes back byte for byte, across a reopen too.
TEST_F(SpoolTest, FormBodiesAreStoredDeflatedAndComeBackWhole)
{
    std::string body = "size=6&param=";
    for (int i = 0; i < 6; ++i) {
        body += "%7B+%22id%22%3A+%22NVR-" + std::to_string(i) +
                "%22%2C+%22Lon%22%3A+121.50945000000000%2C+%22Lat%22%3A+31.452050000000000%7D%2C+";
    }
    body += "&Reserved=1";
    {
        gps_spool spool;
        ASSERT_TRUE(spool.open(kDir));
        ASSERT_TRUE(spool.append(body, 1));
        EXPECT_LT(spool.bytes(), body.size() / 2) << "stored deflated";
    }
    gps_spool again;
    ASSERT_TRUE(again.open(kDir));
    EXPECT_EQ(drain(again), std::vector<std::string>{body});
}

TEST_F(SpoolTest, SegmentsTakenWholeAreRemoved)
{
    gps_spool spool;
    ASSERT_TRUE(spool.open(kDir));
    // Bytes that do not deflate, so each batch takes its whole size on the disk.
    std::string big(GPS_SPOOL_SEGMENT_BYTES / 5, '\0');
    uint32_t x = 12345;
    for (char &c : big) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    for (int i = 0; i < 12; ++i) {
        ASSERT_TRUE(spool.append(big, i));
    }
    EXPECT_GE(segment_files().size(), 3u);
    EXPECT_EQ(drain(spool).size(), 12u);
    EXPECT_EQ(segment_files().size(), 1u) << "only the segment being written stays";
}

// The upload across stops of the sender: the open batch and the batches the server has not
// taken are spooled at the stop, and the next start posts them, in order.
class UploadRestartTest : public ::testing::Test {
  protected:
    void TearDown() override
    {
        gps_upload_set_timeouts(GPS_UPLOAD_TIMEOUTS_DEFAULT);
        gps_upload_set_backoff(GPS_UPLOAD_BACKOFF_DEFAULT);
    }
    static void upload(const char *id)
    {
        const gpsvalue fix = gps_test::make_fix(gps_sender_find_dev(id) ? gps_sender_find_dev(id)
                                                                         : gps_sender_add_dev(id));
        gps_sender_http_upload(&fix);
    }
    std::vector<std::string> posted_ids() const
    {
        std::vector<std::string> ids;
        for (const auto &req : server.requests()) {
            json_object *array = json_tokener_parse(req.form.at("param").c_str());
            for (std::size_t i = 0; array != nullptr && i < json_object_array_length(array); ++i) {
                ids.emplace_back(
                    json_object_get_string(json_object_object_get(json_object_array_get_idx(array, i), "id")));
            }
            json_object_put(array);
        }
        return ids;
    }

    gps_test::ScopedTimeZone tz{"CST-8"};
    gps_test::TestClock clock;
    gps_test::ScopedWorkDir dir;
    gps_test::LogCapture log;
    gps_test::HttpRecorder server;
};

TEST_F(UploadRestartTest, WhatWaitsAtAStopIsPostedAfterTheNextStartInOrder)
{
    const gps_test::ClosedPort closed;
    const int port = closed.port();
    gps_test::write_file(GPS_CONFIG_PATH, "{\"url\":\"http://127.0.0.1:" + std::to_string(port) +
                                              "/GPS/jsp/\",\"interval\":0}");
    std::vector<std::string> ids;
    ASSERT_EQ(gps_sender_init(), 1);
    for (int i = 0; i < 9; ++i) { // one alone, six, and two left open
        ids.push_back("R" + std::to_string(i));
        upload(ids.back().c_str());
    }
    EXPECT_EQ(gps_upload_pending(), 2);
    gps_sender_cleanup();

    gps_test::write_file(GPS_CONFIG_PATH, "{\"url\":\"" + server.base_url() + "\",\"interval\":0}");
    ASSERT_EQ(gps_sender_init(), 1);
    ASSERT_TRUE(server.wait_for_requests(3, 10s));
    EXPECT_TRUE(log.contains_text("spool: 3 batches"));
    ASSERT_TRUE(gps_upload_wait_drained(5000));
    EXPECT_EQ(posted_ids(), ids);
    gps_sender_cleanup();
}

// A stop during a post that hangs ends the uploader at once; the batch stays for the next run.
TEST_F(UploadRestartTest, AStopDuringAHangingPostIsPromptAndKeepsTheBatch)
{
    gps_test::HttpRecorder silent(gps_test::HttpRecorder::Reply::silent);
    gps_test::write_file(GPS_CONFIG_PATH, "{\"url\":\"" + silent.base_url() + "\",\"interval\":0}");
    ASSERT_EQ(gps_sender_init(), 1);
    upload("HANG");
    ASSERT_TRUE(silent.wait_for_requests(1, 5s));
    const auto started = std::chrono::steady_clock::now();
    gps_sender_cleanup();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);

    gps_test::write_file(GPS_CONFIG_PATH, "{\"url\":\"" + server.base_url() + "\",\"interval\":0}");
    ASSERT_EQ(gps_sender_init(), 1);
    ASSERT_TRUE(server.wait_for_requests(1, 10s));
    EXPECT_EQ(posted_ids(), (std::vector<std::string>{"HANG"}));
    gps_sender_cleanup();
}

} // namespace
