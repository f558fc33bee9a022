// The host under systemd, played by the test: the notify protocol (the test binds the datagram
// socket NOTIFY_SOCKET names and reads what the host says, and in which order) with a watchdog,
// and the log on standard error with the journal's priority prefixes (JOURNAL_STREAM names the
// host's standard error).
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
    EXPECT_NE(log.find("<3>[2] reload.cpp:"), std::string::npos) << log;
    EXPECT_NE(log.find("SIGHUP: the configuration is refused and the running one stays: config " + dir_ +
                       "/host.json:1:15: "),
              std::string::npos)
        << log;
}

} // namespace
