// What an operator does to a running host: signals (reload, log rotation, stray signals), the
// Prometheus endpoint read by a real parser of the format, and servers that refuse a port
// another server listens on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/e2e_host.h"
#include "support/process.h"

using namespace e2e;

namespace {

bool wait_file_has(const std::string &path, const std::string &text,
                   std::chrono::milliseconds timeout = std::chrono::seconds(15))
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (read_file(path).find(text) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return read_file(path).find(text) != std::string::npos;
}

using OperationsE2E = HostTest;

TEST_F(OperationsE2E, SighupReloadsUsr1ReopensTheLogAndNoOtherSignalEndsTheHost)
{
    ASSERT_TRUE(host_.start({"--recorder", "LOOP=file:" + data_path("nmea/bu353s4.log") + ",speed=20,loop"}))
        << host_.log();
    const std::string log = dir_ + "/host.log";

    ASSERT_EQ(host_.signal(SIGHUP), 0);
    EXPECT_TRUE(
        wait_file_has(log, "SIGHUP: update_config pushed (the module answered {\"ret\":0}), log reopened"))
        << host_.log();
    EXPECT_TRUE(wait_file_has(log, "[GPS] update config complete")) << "the module read its files again";

    // logrotate's way: the file is moved, then SIGUSR1; the next lines go to a new file.
    ASSERT_EQ(std::rename(log.c_str(), (log + ".1").c_str()), 0);
    ASSERT_EQ(host_.signal(SIGUSR1), 0);
    EXPECT_TRUE(wait_file_has(log, "SIGUSR1: log reopened")) << read_file(log + ".1");
    EXPECT_EQ(read_file(log).find("update_config"), std::string::npos) << "SIGUSR1 only reopens the log";

    for (int sig : {SIGUSR2, SIGALRM, SIGVTALRM, SIGPIPE, SIGRTMIN + 2}) {
        ASSERT_EQ(host_.signal(sig), 0) << sig;
        if (sig != SIGPIPE) { // ignored outright, never logged
            EXPECT_TRUE(wait_file_has(log, "signal " + std::to_string(sig) + " (")) << sig;
        }
    }
    EXPECT_TRUE(host_.running());
    std::string out;
    EXPECT_EQ(host_.ctl({"status"}, &out), 0) << out;
    EXPECT_EQ(host_.stop(), 0);
    struct stat st {};
    EXPECT_NE(::stat(host_.ready_file().c_str(), &st), 0) << "the ready file is removed at the end";
}

TEST_F(OperationsE2E, MetricsParseAndAgreeWithTheHostsCounters)
{
    // The capture appears once the client is subscribed, so that its events reach the client.
    ASSERT_TRUE(
        host_.start({"--metrics", "0", "--recorder",
                     "ONCE=file:" + dir_ + "/once.log,wait=1,speed=max,pieces=1-50,backoff=20,backoff-max=40",
                     "--recorder", "IDLE=listen:127.0.0.1:0"}))
        << host_.log();
    auto client = start_client(host_, {"--id", Host::LOCAL_ID, "--subscribe", "ONCE"});
    ASSERT_TRUE(wait_logged_in(*client, 1));
    write_file(dir_ + "/once.log.pending", read_file(data_path("nmea/bu353s4.log")));
    ASSERT_EQ(std::rename((dir_ + "/once.log.pending").c_str(), (dir_ + "/once.log").c_str()), 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (host_.counters().str("recorders.0.state") != "finished" &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(host_.counters().str("recorders.0.state"), "finished");
    // The module's worker delivers after the pushes: wait until the events sent stand still and
    // all reached the client.
    int64_t sent = -1;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        int64_t now = host_.counter("host.sent.position_event");
        if ((now > 0 && now == sent && static_cast<size_t>(now) == count_kind(client->lines(), "event")) ||
            std::chrono::steady_clock::now() > deadline) {
            break;
        }
        sent = now;
    }
    JsonDoc c = host_.counters();
    ASSERT_GT(c.integer("host.sent.position_event"), 0) << c.text();

    std::string address = host_.ready("metrics");
    ASSERT_FALSE(address.empty());
    std::string out;
    ASSERT_EQ(run({std::string(GPS_SOURCE_DIR) + "/tests/e2e/support/scrape_metrics.py",
                   "http://" + address + "/metrics"},
                  &out),
              0)
        << out;
    JsonDoc m(out);
    ASSERT_TRUE(m.ok()) << out;
    EXPECT_EQ(m.str("content_type").rfind("text/plain; version=0.0.4", 0), 0u) << m.str("content_type");
    auto sample = [&](const std::string &key) {
        EXPECT_TRUE(m.has("samples." + key)) << key;
        return m.num("samples." + key);
    };
    // The recorder is done, so its counters stand still: the same in both.
    EXPECT_EQ(sample("gps_host_recorder_pushed_bytes_total{recorder=ONCE}"),
              static_cast<double>(c.integer("recorders.0.bytes_pushed")));
    EXPECT_GT(sample("gps_host_recorder_pushed_bytes_total{recorder=ONCE}"), 0.0);
    EXPECT_EQ(sample("gps_host_recorder_pieces_pushed_total{recorder=ONCE}"),
              static_cast<double>(c.integer("recorders.0.pieces_pushed")));
    EXPECT_EQ(sample("gps_host_recorder_source_state{recorder=ONCE,state=finished}"), 1.0);
    EXPECT_EQ(sample("gps_host_recorder_source_state{recorder=ONCE,state=running}"), 0.0);
    double idle_states = 0;
    for (const char *state : {"starting", "running", "waiting", "finished", "stopped"}) {
        idle_states +=
            sample(std::string("gps_host_recorder_source_state{recorder=IDLE,state=") + state + "}");
    }
    EXPECT_EQ(idle_states, 1.0) << "one state at a time";
    EXPECT_EQ(sample("gps_host_links_accepted_total"), static_cast<double>(c.integer("host.links_accepted")));
    EXPECT_EQ(sample("gps_host_packages_sent_total{kind=login_accept}"), 1.0);
    EXPECT_EQ(sample("gps_host_packages_sent_total{kind=position_event}"),
              static_cast<double>(c.integer("host.sent.position_event")));
    EXPECT_EQ(sample("gps_host_links_open"), 1.0);
    EXPECT_EQ(sample("gps_host_links_closed_total{reason=garbage}"), 0.0);
    EXPECT_GT(sample("process_resident_memory_bytes"), 1e6);
    EXPECT_GE(sample("process_threads"), 4.0);
    EXPECT_GE(sample("process_open_fds"), 5.0);
    EXPECT_GT(sample("process_start_time_seconds"), 1.6e9);
    EXPECT_EQ(sample("gps_host_push_to_event_seconds_bucket{le=+Inf}"),
              sample("gps_host_push_to_event_seconds_count"));
    EXPECT_EQ(m.str("families.gps_host_push_to_event_seconds"), "histogram");
    EXPECT_EQ(m.str("families.gps_host_links_closed"), "counter");
    EXPECT_EQ(m.str("families.gps_host_links_open"), "gauge");
    EXPECT_EQ(m.str("families.gps_host_recorder_pushed_bytes"), "counter");
    // The module's own counters, from its get_gps_stats.
    EXPECT_EQ(sample("gps_module_stats_up"), 1.0);
    size_t module_families = 0;
    json_object_object_foreach(m.get("families"), name, type)
    {
        module_families += std::string(name).rfind("gps_module_", 0) == 0 ? 1 : 0;
        // Typed (the parser takes a family whose TYPE does not match its samples as unknown), and
        // described: a counter the module or the host added without an entry in
        // host/metric_specs.cpp has a placeholder text.
        EXPECT_NE(std::string(json_object_get_string(type)), "unknown") << name;
        EXPECT_EQ(m.str(std::string("help.") + name).rfind("No description yet", 0), std::string::npos)
            << name << ": " << m.str(std::string("help.") + name);
    }
    EXPECT_GT(module_families, 25u);
    // Both read the module's get_gps_stats; the fixes are all through, so they agree.
    EXPECT_EQ(sample("gps_module_events_sent_total"), static_cast<double>(c.integer("module.events_sent")));
    EXPECT_EQ(sample("gps_module_fixes_parsed_total"), static_cast<double>(c.integer("module.fixes_parsed")));
    EXPECT_GT(sample("gps_module_fixes_parsed_total"), 0.0);
    EXPECT_EQ(m.str("families.gps_module_spool_batches"), "gauge");
    client->stop(SIGTERM);
}

TEST_F(OperationsE2E, PushToEventLatencyIsMeasuredWhileFixesFlow)
{
    ASSERT_TRUE(host_.start(
        {"--metrics", "0", "--recorder", "PACED=file:" + data_path("nmea/bu353s4.log") + ",speed=10,loop"}))
        << host_.log();
    auto client = start_client(host_, {"--id", Host::LOCAL_ID, "--subscribe", "PACED"});
    ASSERT_TRUE(wait_logged_in(*client, 1));
    const std::string url = "http://" + host_.ready("metrics") + "/metrics";
    const std::string scraper = std::string(GPS_SOURCE_DIR) + "/tests/e2e/support/scrape_metrics.py";
    double count = 0, sum = 0, inf = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (count < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::string out;
        ASSERT_EQ(run({scraper, url}, &out), 0) << out;
        JsonDoc m(out);
        count = m.num("samples.gps_host_push_to_event_seconds_count");
        sum = m.num("samples.gps_host_push_to_event_seconds_sum");
        inf = m.num("samples.gps_host_push_to_event_seconds_bucket{le=+Inf}");
    }
    EXPECT_GE(count, 3.0) << host_.log();
    EXPECT_EQ(inf, count);
    EXPECT_GT(sum, 0.0);
    EXPECT_LT(sum / count, 1.0) << "a push reaches its subscriber well within a second";
    client->stop(SIGTERM);
}

// A listener as cpp-httplib makes one by default (SO_REUSEPORT), which another server with the
// same option would share, splitting the requests.
int sharing_listener(uint16_t *port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof(yes));
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

TEST_F(OperationsE2E, ServersRefuseAPortAnotherServerListensOn)
{
    uint16_t port = 0;
    int fd = sharing_listener(&port);
    ASSERT_GE(fd, 0);
    std::string addr = "127.0.0.1:" + std::to_string(port);

    Process web(
        {{build_path("tools/webserver/gps-webserver"), "--listen", addr}, dir_, dir_ + "/web.stderr"});
    ASSERT_TRUE(web.wait_exit(std::chrono::seconds(10)));
    EXPECT_EQ(web.exit_status(), 1);
    EXPECT_NE(read_file(dir_ + "/web.stderr").find("another server listens there"), std::string::npos)
        << read_file(dir_ + "/web.stderr");

    EXPECT_FALSE(host_.start({"--metrics", addr}));
    EXPECT_NE(host_.log().find("metrics: cannot listen on " + addr), std::string::npos) << host_.log();
    ::close(fd);
}

} // namespace
