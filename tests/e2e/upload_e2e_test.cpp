// With no platform link the module posts its fixes to the GPS web server: a real HTTP server
// (gps-webserver, on cpp-httplib) started by the test receives the posts, and the settings that
// point the module at it go through the operator's control socket.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

#include "gps_settings.h"
#include "gps_upload_body.h"
#include "support/e2e_host.h"
#include "support/nmea_reference.h"

using namespace e2e;

namespace {

class UploadE2E : public HostTest {
  protected:
    UploadE2E() { std::filesystem::create_directories(dir_ + "/caps"); }
};

TEST_F(UploadE2E, FixesArePostedInBatchesToTheConfiguredServer)
{
    uint16_t port = 0;
    auto web = start_webserver(&port);
    ASSERT_NE(port, 0);

    // An identifier with '&' and '+' must survive the form encoding.
    const std::map<std::string, std::string> captures = {{"UP&LOAD+1", "haicom-305N.log"},
                                                         {"NVR-UP2", "gpsdf.log"}};
    std::map<std::string, std::vector<ExpectedFix>> expected;
    std::vector<std::string> args;
    for (const auto &[id, file] : captures) {
        std::string text = read_file(data_path("nmea/" + file));
        write_file(dir_ + "/caps/" + file + ".pending", text);
        expected[id] = expected_fixes(id, receiver_stream(text));
        args.push_back("--recorder");
        args.push_back(id + "=file:" + dir_ + "/caps/" + file +
                       ",speed=max,wait=1,pieces=1-80,backoff=20,backoff-max=40");
    }
    ASSERT_TRUE(host_.start(args)) << host_.log();

    std::string out;
    std::string base = "http://127.0.0.1:" + std::to_string(port) + "/GPS/jsp/";
    ASSERT_EQ(host_.ctl({"gps_info", "{\"url\":\"" + base + "\",\"interval\":0}"}, &out), 0) << out;
    EXPECT_EQ(out, "{\"ret\":0}\n") << "the module's own reply";
    ASSERT_EQ(host_.ctl({"get_update_config_status"}, &out), 0);
    EXPECT_EQ(out, "{\"ret\":0}\n");
    ASSERT_EQ(host_.ctl({"update_gps_config"}, &out), 0);
    EXPECT_EQ(out, "") << "update_gps_config has no reply";
    ASSERT_EQ(host_.ctl({"update_config"}, &out), 0);
    EXPECT_TRUE(out == "{\"ret\":0}\n" || out == "{\"ret\":-2}\n") << out;
    JsonDoc stored(read_file(host_.workdir() + "/var/platform/gps_config.json"));
    EXPECT_EQ(stored.str("url"), base) << "gps_info stores its param as the settings file";

    for (const auto &[id, file] : captures) {
        std::filesystem::rename(dir_ + "/caps/" + file + ".pending", dir_ + "/caps/" + file);
    }
    // Each connection batches its own devices: its first fix goes alone, then batches of six;
    // what is left waits for the 40-second post.
    std::map<int, size_t> per_lane;
    for (const auto &[id, fixes] : expected) {
        per_lane[gps_upload_lane_of(id.c_str(), GPS_UPLOAD_CONNECTIONS_DEFAULT)] += fixes.size();
    }
    size_t posted_by_then = 0;
    for (const auto &[lane, n] : per_lane) {
        posted_by_then += 1 + (n - 1) / 6 * 6;
    }
    auto fixes_posted = [](const std::vector<std::string> &lines) {
        size_t n = 0;
        for (size_t i = 1; i < lines.size(); ++i) {
            JsonDoc d(lines[i]);
            n += d.has("param") ? json_object_array_length(d.get("param")) : 0;
        }
        return n;
    };
    ASSERT_TRUE(web->wait_for([&](const auto &l) { return fixes_posted(l) >= posted_by_then; },
                              std::chrono::seconds(60)))
        << "posted " << fixes_posted(web->lines()) << " of " << posted_by_then << "\n"
        << host_.log();

    auto lines = web->lines();
    std::map<std::string, size_t> next; // per device, the next expected fix
    std::map<int, size_t> posts_of_lane;
    for (size_t i = 1; i < lines.size(); ++i) {
        JsonDoc post(lines[i]);
        SCOPED_TRACE("post " + std::to_string(i) + ": " + lines[i].substr(0, 300));
        EXPECT_EQ(post.str("method"), "POST");
        EXPECT_EQ(post.str("path"), "/GPS/jsp/AddGPSInfo.jsp");
        EXPECT_EQ(post.str("content_type"), "application/x-www-form-urlencoded; charset=utf-8");
        EXPECT_EQ(post.str("fields.Reserved"), "1");
        ASSERT_TRUE(post.has("param")) << "the param field holds the batch as JSON";
        size_t n = json_object_array_length(post.get("param"));
        EXPECT_EQ(post.str("fields.size"), std::to_string(n));
        ASSERT_GT(n, 0u);
        const int lane = gps_upload_lane_of(post.str("param.0.id").c_str(), GPS_UPLOAD_CONNECTIONS_DEFAULT);
        EXPECT_EQ(n, posts_of_lane[lane]++ == 0 ? 1u : 6u);
        for (size_t k = 0; k < n; ++k) {
            std::string p = "param." + std::to_string(k) + ".";
            std::string id = post.str(p + "id");
            ASSERT_EQ(expected.count(id), 1u) << "unknown id " << id;
            EXPECT_EQ(gps_upload_lane_of(id.c_str(), GPS_UPLOAD_CONNECTIONS_DEFAULT), lane) << "a batch is of one connection";
            ASSERT_LT(next[id], expected[id].size());
            const ExpectedFix &x = expected[id][next[id]++];
            SCOPED_TRACE(id + ": " + x.sentence);
            EXPECT_NEAR(post.num(p + "Lon"), x.longitude, 1e-9);
            EXPECT_NEAR(post.num(p + "Lat"), x.latitude, 1e-9);
            EXPECT_NEAR(post.num(p + "Speed"), x.speed, 1e-9);
            EXPECT_NEAR(post.num(p + "Direction"), x.course, 1e-9);
            EXPECT_EQ(post.integer(p + "Status"), 1);
            EXPECT_EQ(post.str(p + "Time").size(), 19u);
        }
    }
    EXPECT_EQ(next["UP&LOAD+1"] + next["NVR-UP2"], posted_by_then)
        << "fixes of both devices, each in its order";
    EXPECT_EQ(host_.counter("host.sent.platform_fix"), 0);
    EXPECT_EQ(host_.stop(), 0);
    EXPECT_EQ(web->stop(SIGTERM), 0);
}

// The web server is away while three recorders stream their captures once: every fix goes to
// the spool as the uploader takes it, batched per connection. Once every fix handed to the upload
// is on disk, with batches still open, the host is killed; after a restart with the server back,
// every one of them reaches the server, each device's fixes in the order made, none twice.
TEST_F(UploadE2E, FixesSpooledBeforeAKillReachTheServerInOrderAfterARestart)
{
    const std::vector<std::string> ids = {"KILLED-1", "KILLED-2", "KILLED-3"};
    const std::string text = read_file(data_path("nmea/bundg_zeus_9.log"));
    std::map<std::string, std::vector<ExpectedFix>> expected;
    std::map<int, size_t> per_lane;
    std::vector<std::string> args;
    int64_t total = 0;
    write_file(dir_ + "/caps/cap.log", text);
    for (const std::string &id : ids) {
        expected[id] = expected_fixes(id, receiver_stream(text));
        total += static_cast<int64_t>(expected[id].size());
        per_lane[gps_upload_lane_of(id.c_str(), GPS_UPLOAD_CONNECTIONS_DEFAULT)] += expected[id].size();
        args.push_back("--recorder");
        args.push_back(id + "=file:" + dir_ + "/caps/cap.log,speed=max");
    }
    size_t open_fixes = 0; // what the open batches hold at the kill: a lane's first fix goes alone, then sixes
    for (const auto &[lane, n] : per_lane) {
        open_fixes += (n - 1) % 6;
    }
    ASSERT_GT(open_fixes, 0u) << "the kill must find open batches";
    const uint16_t down = pick_port();
    std::filesystem::create_directories(host_.workdir() + "/var/platform");
    write_file(host_.workdir() + "/var/platform/gps_config.json",
               "{\"url\":\"http://127.0.0.1:" + std::to_string(down) + "/GPS/jsp/\",\"interval\":0}");
    ASSERT_TRUE(host_.start(args)) << host_.log();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (host_.counter("module.fixes_spooled") < total && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(host_.counter("module.fixes_uploaded"), total) << host_.log();
    ASSERT_EQ(host_.counter("module.fixes_spooled"), total) << host_.log();
    EXPECT_EQ(host_.counter("module.posts_ok"), 0);
    host_.kill();

    uint16_t port = 0;
    auto web = start_webserver(&port);
    ASSERT_NE(port, 0);
    write_file(host_.workdir() + "/var/platform/gps_config.json",
               "{\"url\":\"http://127.0.0.1:" + std::to_string(port) + "/GPS/jsp/\",\"interval\":0}");
    ASSERT_TRUE(host_.start({})) << host_.log();
    auto fixes_posted = [](const std::vector<std::string> &lines) {
        int64_t n = 0;
        for (size_t i = 1; i < lines.size(); ++i) {
            JsonDoc d(lines[i]);
            n += d.has("param") ? static_cast<int64_t>(json_object_array_length(d.get("param"))) : 0;
        }
        return n;
    };
    ASSERT_TRUE(web->wait_for([&](const auto &l) { return fixes_posted(l) >= total; }, std::chrono::seconds(60)))
        << "posted " << fixes_posted(web->lines()) << " of " << total << "\n"
        << host_.log();
    const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (host_.counter("module.spool_batches") != 0 && std::chrono::steady_clock::now() < settle) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(host_.counter("module.spool_batches"), 0);
    const auto lines = web->lines();
    std::map<std::string, size_t> next;
    for (size_t i = 1; i < lines.size(); ++i) {
        JsonDoc post(lines[i]);
        ASSERT_TRUE(post.has("param")) << lines[i].substr(0, 300);
        const size_t n = json_object_array_length(post.get("param"));
        EXPECT_GE(n, 1u) << "post " << i;
        EXPECT_LE(n, 6u) << "post " << i;
        for (size_t k = 0; k < n; ++k) {
            const std::string p = "param." + std::to_string(k) + ".";
            const std::string id = post.str(p + "id");
            ASSERT_EQ(expected.count(id), 1u) << id;
            ASSERT_LT(next[id], expected[id].size()) << id << ": posted twice";
            const ExpectedFix &x = expected[id][next[id]];
            ASSERT_NEAR(post.num(p + "Lon"), x.longitude, 1e-9) << id << " fix " << next[id];
            ASSERT_NEAR(post.num(p + "Lat"), x.latitude, 1e-9) << id << " fix " << next[id];
            ++next[id];
        }
    }
    for (const std::string &id : ids) {
        EXPECT_EQ(next[id], expected[id].size()) << id;
    }
    EXPECT_EQ(host_.stop(), 0);
    EXPECT_EQ(web->stop(SIGTERM), 0);
}

} // namespace

namespace {

// Two servers on one port would split the module's posts between them: a second gps-webserver on
// the port of a first one is refused, and says why. (A listener of another kind that allows port
// sharing: tests/e2e/operations_e2e_test.cpp.)
TEST(WebServerPort, ASecondServerOnTheSamePortIsRefusedWithTheReason)
{
    std::string dir = make_temp_dir();
    uint16_t port = 0;
    auto first = start_webserver(&port);
    ASSERT_NE(port, 0);
    std::string err = dir + "/second.err";
    Process second(Process::Options{
        {build_path("tools/webserver/gps-webserver"), "--listen", "127.0.0.1:" + std::to_string(port)}, "", err, false});
    ASSERT_TRUE(second.wait_exit(std::chrono::seconds(10))) << "the second server keeps running";
    EXPECT_EQ(second.exit_status(), 1);
    EXPECT_TRUE(second.lines().empty()) << "no listening line: " << second.lines()[0];
    EXPECT_NE(read_file(err).find("cannot listen on 127.0.0.1:" + std::to_string(port) +
                                  ": another server listens there (Address already in use)"),
              std::string::npos)
        << read_file(err);
    EXPECT_EQ(first->stop(SIGTERM), 0);
    remove_unless_failed(dir);
}

} // namespace
