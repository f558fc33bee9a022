// The host as a service: under systemd, played by the test (the notify protocol: the test binds
// the datagram socket NOTIFY_SOCKET names and reads what the host says, and in which order, with a
// watchdog; the log on standard error with the journal's priority prefixes, JOURNAL_STREAM naming
// the host's standard error), and the reload of its own configuration: recorders added, removed
// and changed start, stop and restart while the untouched one's stream goes on over the same
// connection; settings that need a restart are named and kept; a configuration with an error is
// refused whole.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio.hpp>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e_host.h"
#include "support/nmea_reference.h"
#include "support/process.h"

using namespace e2e;

namespace {

// The service manager's end of the notify protocol: a datagram socket, one message a datagram.
class NotifySocket {
  public:
    explicit NotifySocket(const std::string &path) : path_(path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    }
    ~NotifySocket()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        ::unlink(path_.c_str());
    }
    bool bound() const { return bound_; }

    // Reads messages until one satisfies pred (true) or the timeout passes (false).
    bool wait_for(const std::function<bool(const std::string &)> &pred, std::chrono::milliseconds timeout)
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            char buf[4096];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                continue;
            }
            messages_.emplace_back(buf, static_cast<size_t>(n));
            if (pred(messages_.back())) {
                return true;
            }
        }
    }
    const std::vector<std::string> &messages() const { return messages_; }

  private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
    std::vector<std::string> messages_;
};

bool has(const std::string &message, const std::string &line)
{
    return ("\n" + message + "\n").find("\n" + line + "\n") != std::string::npos;
}

std::string value_of(const std::string &message, const std::string &key)
{
    size_t at = ("\n" + message).find("\n" + key + "=");
    if (at == std::string::npos) {
        return "";
    }
    size_t start = at + key.size() + 1;
    return message.substr(start, message.find('\n', start) - start);
}

using ServiceE2E = HostTest;

TEST_F(ServiceE2E, NotifiesReadyReloadingStoppingAndFeedsTheWatchdog)
{
    NotifySocket notify(dir_ + "/notify.sock");
    ASSERT_TRUE(notify.bound());
    // The host's standard error is the journal's stream: created first, so that its inode is known.
    write_file(dir_ + "/host.stderr", "");
    struct stat st {};
    ASSERT_EQ(::stat((dir_ + "/host.stderr").c_str(), &st), 0);
    host_.set_environment({"NOTIFY_SOCKET=" + dir_ + "/notify.sock", "WATCHDOG_USEC=400000",
                           "JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)});
    host_.set_log_to_stderr(true);
    ASSERT_TRUE(host_.start({"--recorder", "R1=listen:127.0.0.1:0"})) << host_.log();

    ASSERT_TRUE(notify.wait_for([](const std::string &m) { return has(m, "READY=1"); }, std::chrono::seconds(10)))
        << host_.log();
    const std::string ready = notify.messages().back();
    EXPECT_EQ(value_of(ready, "STATUS"), "links on 127.0.0.1:" + std::to_string(host_.link_port()) +
                                             ", 0 open; 1 recorder: 1 waiting")
        << ready;
    // Ready means listening: the link port takes a connection.
    {
        asio::io_context io;
        asio::ip::tcp::socket s(io);
        std::error_code ec;
        s.connect({asio::ip::make_address("127.0.0.1"), host_.link_port()}, ec);
        EXPECT_FALSE(ec) << ec.message();
    }
    // The watchdog hears from the host while it runs (every tenth of a second here).
    int pings = 0;
    EXPECT_TRUE(notify.wait_for([&](const std::string &m) { return has(m, "WATCHDOG=1") && ++pings == 3; },
                                std::chrono::seconds(10)));

    ASSERT_EQ(host_.signal(SIGHUP), 0);
    ASSERT_TRUE(notify.wait_for([](const std::string &m) { return has(m, "RELOADING=1"); }, std::chrono::seconds(10)));
    EXPECT_NE(value_of(notify.messages().back(), "MONOTONIC_USEC"), "");
    ASSERT_TRUE(notify.wait_for([](const std::string &m) { return has(m, "READY=1"); }, std::chrono::seconds(10)));
    EXPECT_EQ(value_of(notify.messages().back(), "STATUS").rfind("reloaded: recorders: 1 unchanged; links on ", 0), 0u)
        << notify.messages().back();

    EXPECT_EQ(host_.stop(), 0);
    ASSERT_TRUE(notify.wait_for([](const std::string &m) { return has(m, "STOPPING=1"); }, std::chrono::seconds(1)));

    // The order: ready once, then reloading and ready again, stopping last.
    std::vector<std::string> states;
    for (const std::string &m : notify.messages()) {
        for (const char *s : {"READY=1", "RELOADING=1", "STOPPING=1"}) {
            if (has(m, s)) {
                states.push_back(s);
            }
        }
    }
    EXPECT_EQ(states, (std::vector<std::string>{"READY=1", "RELOADING=1", "READY=1", "STOPPING=1"}));

    // Every log line on the journal's stream has its priority; failures are <3>.
    std::string log = read_file(dir_ + "/host.stderr");
    EXPECT_NE(log.find("<6>[1] main.cpp:"), std::string::npos) << log;
    EXPECT_NE(log.find("gps-host running: links on 127.0.0.1:"), std::string::npos) << log;
    size_t lines = 0;
    for (size_t at = 0; at < log.size(); at = log.find('\n', at) + 1) {
        ++lines;
        char p = log[at];
        EXPECT_TRUE(p == '<' && log.find('>', at) == at + 2) << "a line without its priority: " << log.substr(at, 80);
    }
    EXPECT_GT(lines, 3u);
}

TEST_F(ServiceE2E, FailuresGoToTheJournalAsErrors)
{
    // Forced on with the option (no JOURNAL_STREAM): a refused reload is a failure line, <3>.
    write_file(dir_ + "/host.json", "{\"recorders\":[]}");
    host_.set_log_to_stderr(true);
    ASSERT_TRUE(host_.start({"--config", dir_ + "/host.json", "--log-journal", "yes"})) << host_.log();
    write_file(dir_ + "/host.json", "{\"recorders\":[}");
    ASSERT_EQ(host_.signal(SIGHUP), 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    std::string log;
    while (std::chrono::steady_clock::now() < deadline &&
           (log = read_file(dir_ + "/host.stderr")).find("log reopened") == std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(log.find("<3>[2] main.cpp:"), std::string::npos) << log;
    EXPECT_NE(log.find("SIGHUP: the configuration is refused and the running one stays: config " + dir_ +
                       "/host.json:1:15: "),
              std::string::npos)
        << log;
}

using tcp = asio::ip::tcp;

bool wait_until(const std::function<bool()> &pred, std::chrono::seconds timeout = std::chrono::seconds(20))
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// n fixes of a receiver, one a second from second `from` of the day.
std::string fixes(int from, int n)
{
    std::string out;
    for (int i = from; i < from + n; ++i) {
        char body[96];
        std::snprintf(body, sizeof body, "GPRMC,%02d%02d%02d.00,A,4807.0380,N,01131.0000,E,1.0,45.0,010125,,,A",
                      i / 3600 % 24, i / 60 % 60, i % 60);
        out += with_checksum(body) + "\r\n";
    }
    return out;
}

std::string config(const std::string &recorders, int threads)
{
    return "{\"threads\":" + std::to_string(threads) + ",\"recorders\":[" + recorders + "]}";
}

class ReloadE2E : public HostTest {
  protected:
    std::string recorder(const std::string &id, const std::string &source)
    {
        return "{\"id\":\"" + id + "\",\"source\":\"" + source + "\"}";
    }
    // The recorders' members of ctl counters, by id.
    JsonDoc counters_of(const std::string &id)
    {
        JsonDoc c = host_.counters();
        for (int i = 0; c.has("recorders." + std::to_string(i)); ++i) {
            if (c.str("recorders." + std::to_string(i) + ".id") == id) {
                return JsonDoc(json_object_to_json_string(c.get("recorders." + std::to_string(i))));
            }
        }
        return JsonDoc("null");
    }
    bool log_has(const std::string &text)
    {
        return wait_until([&] { return host_.log().find(text) != std::string::npos; });
    }
};

TEST_F(ReloadE2E, RecordersComeGoAndRestartWhileTheUntouchedStreamGoesOn)
{
    const std::string capture = data_path("nmea/bu353s4.log");
    const std::string cfg = dir_ + "/host.json";
    const std::string keep = recorder("KEEP", "listen:127.0.0.1:0");
    write_file(cfg, config(keep + "," + recorder("GONE", "file:" + capture + ",speed=20,loop") + "," +
                               recorder("CHANGE", "file:" + capture + ",speed=20,loop"),
                           4));
    ASSERT_TRUE(host_.start({"--config", cfg})) << host_.log();
    auto client = start_client(host_, {"--id", Host::LOCAL_ID, "--subscribe", "KEEP"});
    ASSERT_TRUE(wait_logged_in(*client, 1));

    // The receiver of KEEP: one connection for the whole test.
    std::string endpoint = host_.recorder_endpoint("KEEP");
    asio::io_context io;
    tcp::socket receiver(io);
    receiver.connect({asio::ip::make_address("127.0.0.1"),
                      static_cast<uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)))});
    asio::write(receiver, asio::buffer(fixes(3600, 5)));
    ASSERT_TRUE(client->wait_for([](const auto &l) { return count_with(l, event_of("KEEP")) >= 5; },
                                 std::chrono::seconds(20)))
        << host_.log();
    ASSERT_TRUE(wait_until([&] { return counters_of("GONE").integer("pieces_pushed") > 0; }));
    int64_t keep_bytes = counters_of("KEEP").integer("bytes_pushed");

    // GONE goes, CHANGE gets another pace, NEW comes; KEEP stays as it was; threads would need a
    // restart.
    write_file(cfg, config(recorder("NEW", "file:" + capture + ",speed=20,loop") + "," + keep + "," +
                               recorder("CHANGE", "file:" + capture + ",speed=10,loop"),
                           2));
    ASSERT_EQ(host_.signal(SIGHUP), 0);
    ASSERT_TRUE(log_has("SIGHUP: recorders: NEW added; GONE removed; CHANGE restarted; 1 unchanged")) << host_.log();
    EXPECT_TRUE(log_has("SIGHUP: settings that need a restart keep their values until then: threads (4; then 2)"));
    EXPECT_TRUE(log_has("SIGHUP: update_config pushed (the module answered {\"ret\":0}), log reopened"))
        << "then the module's files, as before";

    std::string status_text;
    ASSERT_EQ(host_.ctl({"status"}, &status_text), 0) << status_text;
    JsonDoc status(status_text);
    EXPECT_FALSE(status.has("recorders.GONE")) << status.text();
    EXPECT_NE(status.str("recorders.CHANGE.source").find("speed=10"), std::string::npos) << status.text();
    EXPECT_TRUE(status.has("recorders.NEW")) << status.text();
    EXPECT_EQ(status.str("recorders.KEEP.endpoint"), endpoint) << "KEEP was not restarted";
    EXPECT_TRUE(wait_until([&] { return counters_of("NEW").integer("pieces_pushed") > 0; })) << host_.log();
    EXPECT_FALSE(counters_of("GONE").ok() && counters_of("GONE").has("id")) << "its counters went with it";

    // The same connection goes on feeding KEEP: its events arrive and its counters were kept.
    asio::write(receiver, asio::buffer(fixes(3700, 5)));
    EXPECT_TRUE(client->wait_for([](const auto &l) { return count_with(l, event_of("KEEP")) >= 10; },
                                 std::chrono::seconds(20)))
        << host_.log();
    JsonDoc k = counters_of("KEEP");
    EXPECT_EQ(k.integer("source_starts"), 1) << k.text();
    EXPECT_GT(k.integer("bytes_pushed"), keep_bytes) << k.text();
    EXPECT_EQ(k.str("state"), "running") << k.text();

    // A configuration with an error changes nothing and says why.
    write_file(cfg, config(keep, 4) + ",");
    ASSERT_EQ(host_.signal(SIGHUP), 0);
    EXPECT_TRUE(log_has("SIGHUP: the configuration is refused and the running one stays: config " + cfg + ":1:"))
        << host_.log();
    std::string out;
    ASSERT_EQ(host_.ctl({"status"}, &out), 0);
    JsonDoc after(out);
    EXPECT_TRUE(after.has("recorders.NEW") && after.has("recorders.CHANGE") && after.has("recorders.KEEP"))
        << after.text();
    asio::write(receiver, asio::buffer(fixes(3800, 5)));
    EXPECT_TRUE(client->wait_for([](const auto &l) { return count_with(l, event_of("KEEP")) >= 15; },
                                 std::chrono::seconds(20)));

    // A recorder that cannot start is named and left out; the others go on.
    write_file(cfg, config(keep + "," + recorder("MISSING", "file:" + dir_ + "/no-such.log"), 4));
    ASSERT_EQ(host_.signal(SIGHUP), 0);
    EXPECT_TRUE(log_has("SIGHUP: recorders: NEW, CHANGE removed; recorder MISSING: cannot open " + dir_ +
                        "/no-such.log: No such file or directory (add wait=1 to the source to wait for it); 1 unchanged"))
        << host_.log();
    EXPECT_TRUE(host_.running());
    client->stop(SIGTERM);
    EXPECT_EQ(host_.stop(), 0) << "a clean stop after the reloads";
}

} // namespace
