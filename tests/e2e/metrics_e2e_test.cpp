// /metrics of a running gps-host as an operator meets it: clients that hold connections (idle,
// or sending their request a byte at a time, or too many) neither stop the scrapes nor the links;
// Debian's Prometheus server scrapes it and stores its counters as counters; promtool finds no
// problem on the page.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e_host.h"
#include "support/process.h"
#include "wait_until.h"

using namespace e2e;

namespace {

using Clock = std::chrono::steady_clock;

// Each look asks the host's process (or reads its folder in /proc), so not too often.
bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds timeout)
{
    return gps_test::wait_until(pred, timeout, std::chrono::milliseconds(50));
}

// A plain TCP connection to a loopback port (-1 when refused).
int connect_to(uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True when the server closed the connection (EOF or reset) within the timeout.
bool closed_by_server(int fd, std::chrono::milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    char buf[4096];
    while (Clock::now() < deadline) {
        ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// GET of a loopback URL path; the body, or "" when it failed.
std::string http_get(const std::string &address, const std::string &path, int *status = nullptr)
{
    size_t colon = address.rfind(':');
    httplib::Client client(address.substr(0, colon), std::stoi(address.substr(colon + 1)));
    client.set_connection_timeout(5);
    client.set_read_timeout(10);
    auto res = client.Get(path.c_str());
    if (status != nullptr) {
        *status = res ? res->status : -1;
    }
    return res && res->status == 200 ? res->body : std::string();
}

using MetricsE2E = HostTest;

TEST_F(MetricsE2E, SlowIdleAndSurplusClientsStopNeitherScrapesNorLinks)
{
    ASSERT_TRUE(host_.start({"--metrics", "0", "--metrics-max-connections", "6", "--recorder",
                             "LOOP=file:" + data_path("nmea/bu353s4.log") + ",speed=10,loop"}))
        << host_.log();
    auto client = start_client(host_, {"--id", Host::LOCAL_ID, "--subscribe", "LOOP"});
    ASSERT_TRUE(wait_logged_in(*client, 1));
    const std::string metrics = host_.ready("metrics");
    const uint16_t port = static_cast<uint16_t>(std::stoi(metrics.substr(metrics.rfind(':') + 1)));
    auto events = [&] { return count_kind(client->lines(), "event"); };

    // Two idle connections and two that send a request a byte every 100 ms.
    std::vector<int> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(connect_to(port));
        ASSERT_GE(held.back(), 0);
    }
    std::atomic<bool> done{false};
    std::atomic<int> slow_closed{0};
    std::vector<std::thread> slow;
    for (int i = 2; i < 4; ++i) {
        slow.emplace_back([&, fd = held[i]] {
            const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n" + std::string(500, 'X');
            for (size_t b = 0; b < request.size() && !done; ++b) {
                if (::send(fd, &request[b], 1, MSG_NOSIGNAL) != 1) {
                    ++slow_closed;
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    size_t before = events();
    for (int i = 0; i < 6; ++i) {
        EXPECT_NE(http_get(metrics, "/metrics").find("gps_module_fixes_parsed_total"), std::string::npos)
            << "scrape " << i << " beside four held connections";
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    EXPECT_TRUE(wait_until([&] { return events() > before; }, std::chrono::seconds(15))) << "the links stand still";

    // Four more: up to two fill the bound (a scrape's connection may not be counted out yet),
    // the rest are beyond it and closed at once; the last two are beyond it in any case.
    for (int i = 0; i < 4; ++i) {
        held.push_back(connect_to(port));
    }
    EXPECT_TRUE(wait_until([&] { return host_.counter("host.metrics_refused_limit") >= 2; }, std::chrono::seconds(15)))
        << host_.counters().text();
    EXPECT_TRUE(closed_by_server(held[6], std::chrono::seconds(20)));
    EXPECT_TRUE(closed_by_server(held[7], std::chrono::seconds(20)));

    // At their deadlines (5 s) the admitted ones are closed and counted; then scrapes go on. Each
    // of the eight was either refused or timed out.
    before = events();
    for (int i = 0; i < 6; ++i) {
        if (i < 2 || i > 3) {
            EXPECT_TRUE(closed_by_server(held[i], std::chrono::seconds(20))) << "connection " << i;
        }
    }
    EXPECT_TRUE(wait_until([&] { return slow_closed == 2; }, std::chrono::seconds(20)));
    EXPECT_TRUE(wait_until(
        [&] {
            JsonDoc c = host_.counters();
            return c.integer("host.metrics_closed_timeout") + c.integer("host.metrics_refused_limit") == 8;
        },
        std::chrono::seconds(20)))
        << host_.counters().text();
    EXPECT_FALSE(http_get(metrics, "/metrics").empty());
    EXPECT_TRUE(wait_until([&] { return events() > before; }, std::chrono::seconds(15))) << "the links stand still";
    done = true;
    for (auto &t : slow) {
        t.join();
    }
    for (int fd : held) {
        ::close(fd);
    }
    EXPECT_NE(host_.log().find("metrics: 127.0.0.1:"), std::string::npos) << host_.log();
    EXPECT_NE(host_.log().find("no request within 5000 ms of opening"), std::string::npos) << host_.log();
    client->stop(SIGTERM);
}

TEST_F(MetricsE2E, AFloodOfMetricsConnectionsLeavesTheLinksTheirDescriptors)
{
    // 600 descriptors: 150 kept for everything else, 66 for the metrics endpoint (64, a refused
    // one, the listener), so 384 links.
    host_.set_launcher({"/usr/bin/prlimit", "--nofile=600:600"});
    ASSERT_TRUE(host_.start({"--metrics", "0"})) << host_.log();
    EXPECT_NE(host_.log().find("links: at most 384 open, not 16384: the open-descriptor limit is 600 (64 kept"),
              std::string::npos)
        << host_.log();
    const std::string metrics = host_.ready("metrics");
    const uint16_t metrics_port = static_cast<uint16_t>(std::stoi(metrics.substr(metrics.rfind(':') + 1)));

    // The host's descriptors, counted in /proc.
    const std::string fd_dir = "/proc/" + host_.ready("pid") + "/fd";
    auto host_fds = [&] {
        std::error_code ec;
        size_t n = 0;
        for (auto it = std::filesystem::directory_iterator(fd_dir, ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            ++n;
        }
        return n;
    };
    const size_t before = host_fds();
    // More metrics connections than it takes: it holds its 64 (the rest are refused, or wait in
    // the kernel's queue, which takes no descriptor of the host).
    std::vector<int> fds;
    for (int i = 0; i < 100; ++i) {
        fds.push_back(connect_to(metrics_port));
        ASSERT_GE(fds.back(), 0) << i;
    }
    EXPECT_TRUE(wait_until([&] { return host_fds() >= before + 64; }, std::chrono::seconds(20))) << host_fds();
    EXPECT_LE(host_fds(), before + 64 + 4) << "a refused connection, the module's own files";
    // Every link up to the cap is accepted and held; the next is refused by the cap, not by a
    // lack of descriptors.
    for (int i = 0; i < 385; ++i) {
        fds.push_back(connect_to(host_.link_port()));
        ASSERT_GE(fds.back(), 0) << i;
    }
    EXPECT_TRUE(wait_until([&] { return host_.counter("host.links_refused_limit") == 1; }, std::chrono::seconds(20)))
        << host_.counters().text();
    JsonDoc c = host_.counters();
    EXPECT_EQ(c.integer("host.links_accepted"), 384) << c.text();
    EXPECT_EQ(c.integer("host.links_accept_failures"), 0) << c.text();
    EXPECT_EQ(host_.log().find("accept failed"), std::string::npos) << host_.log();
    // Each metrics connection was refused or, at its deadline, closed.
    EXPECT_TRUE(wait_until(
        [&] {
            JsonDoc m = host_.counters();
            return m.integer("host.metrics_closed_timeout") + m.integer("host.metrics_refused_limit") == 100;
        },
        std::chrono::seconds(20)))
        << host_.counters().text();
    EXPECT_GE(host_.counter("host.metrics_refused_limit"), 1);
    for (int fd : fds) {
        ::close(fd);
    }
}

// The value of the first sample of an instant query's answer, or -1.
double query_value(const std::string &prometheus, const std::string &query)
{
    std::string body = http_get(prometheus, "/api/v1/query?query=" + httplib::detail::encode_query_param(query));
    JsonDoc d(body);
    if (!d.ok() || d.str("status") != "success" || !d.has("data.result.0.value.1")) {
        return -1;
    }
    return std::stod(d.str("data.result.0.value.1"));
}

TEST_F(MetricsE2E, PrometheusStoresTheCountersAsCountersAndPromtoolFindsNoProblem)
{
    for (const char *tool : {"/usr/bin/prometheus", "/usr/bin/promtool"}) {
        if (::access(tool, X_OK) != 0) {
            GTEST_SKIP() << tool << " is not installed (Debian's package prometheus; scripts/setup.sh installs it)";
        }
    }
    ASSERT_TRUE(host_.start({"--metrics", "0", "--recorder",
                             "LOOP=file:" + data_path("nmea/bu353s4.log") + ",speed=10,loop"}))
        << host_.log();
    const std::string metrics = host_.ready("metrics");

    // promtool's lint of the page: no problem at all.
    write_file(dir_ + "/page.txt", http_get(metrics, "/metrics"));
    std::string out;
    EXPECT_EQ(run({"/bin/sh", "-c", "/usr/bin/promtool check metrics < '" + dir_ + "/page.txt' 2>&1"}, &out), 0)
        << out;
    EXPECT_EQ(out, "") << "promtool check metrics";

    // A Prometheus of its own, scraping the host every second.
    write_file(dir_ + "/prometheus.yml", "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                                         "scrape_configs:\n  - job_name: gps-host\n    static_configs:\n"
                                         "      - targets: ['" + metrics + "']\n");
    const std::string prometheus = "127.0.0.1:" + std::to_string(pick_port());
    Process server({{"/usr/bin/prometheus", "--config.file=" + dir_ + "/prometheus.yml",
                     "--storage.tsdb.path=" + dir_ + "/tsdb", "--web.listen-address=" + prometheus,
                     "--log.level=warn"},
                    dir_,
                    dir_ + "/prometheus.log"});
    ASSERT_TRUE(server.started());
    EXPECT_TRUE(wait_until([&] { return query_value(prometheus, "up{job=\"gps-host\"}") == 1; },
                           std::chrono::seconds(60)))
        << read_file(dir_ + "/prometheus.log");
    // rate() needs two scrapes of a counter that grows.
    EXPECT_TRUE(wait_until([&] { return query_value(prometheus, "rate(gps_module_fixes_parsed_total[1m])") > 0; },
                           std::chrono::seconds(60)))
        << read_file(dir_ + "/prometheus.log");
    JsonDoc meta(http_get(prometheus, "/api/v1/metadata"));
    ASSERT_TRUE(meta.ok());
    EXPECT_EQ(meta.str("data.gps_module_fixes_parsed_total.0.type"), "counter") << meta.text();
    EXPECT_EQ(meta.str("data.gps_host_packages_sent_total.0.type"), "counter");
    EXPECT_EQ(meta.str("data.gps_host_links_open.0.type"), "gauge");
    EXPECT_EQ(meta.str("data.gps_host_push_to_event_seconds.0.type"), "histogram");
    // Every family the host wrote came with its type: none is stored as "unknown".
    json_object_object_foreach(meta.get("data"), name, entries)
    {
        std::string type = json_object_get_string(json_object_object_get(json_object_array_get_idx(entries, 0), "type"));
        EXPECT_NE(type, "unknown") << name;
    }
    EXPECT_EQ(server.stop(SIGTERM), 0) << read_file(dir_ + "/prometheus.log");
}

} // namespace
