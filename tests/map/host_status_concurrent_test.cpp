// What gps-map takes from the host's status: the recorders of a host that runs, never the part
// list of one that is still starting.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "host_link.h"
#include "support/scratch_dir.h"

namespace {

using namespace gps_map;

// A control socket that answers the n-th request with answers[n] (the last one from then on).
class FakeControl {
  public:
    // The acceptor is bound and listening before the thread starts, so a client may connect as
    // soon as the constructor returns. The list of answers must not be empty: picking the last one
    // subtracts 1 from its size, which would wrap at 0.
    FakeControl(const std::string &path, std::vector<std::string> answers)
        : answers_(std::move(answers)), acceptor_(io_, asio::local::stream_protocol::endpoint(path))
    {
        thread_ = std::thread([this] {
            for (;;) {
                asio::local::stream_protocol::socket sock(io_);
                std::error_code ec;
                acceptor_.accept(sock, ec);
                // The destructor's connection is accepted without an error, so the flag has to be
                // tested as well.
                if (ec || stopping_) {
                    return;
                }
                asio::streambuf request;
                asio::read_until(sock, request, '\n', ec);
                // Counted before the answer is written, so a client that holds its reply finds
                // that request in served().
                const size_t n = served_++;
                // With three answers, requests 0, 1 and 2 get their own and request 3 gets min(3,
                // 2) = 2.
                const std::string &answer = answers_[std::min(n, answers_.size() - 1)];
                asio::write(sock, asio::buffer(answer + "\n"), ec);
            }
        });
    }
    // The flag must be set before the connection is made. Otherwise the thread could take it for a
    // request and wait in read_until for a line that does not come, while join waits for the
    // thread. The socket file is removed last, so that the next FakeControl can bind the same
    // path.
    ~FakeControl()
    {
        // One more connection ends the blocking accept.
        stopping_ = true;
        asio::io_context io;
        asio::local::stream_protocol::socket wake(io);
        std::error_code ec;
        const auto endpoint = acceptor_.local_endpoint(ec);
        wake.connect(endpoint, ec);
        thread_.join();
        ::unlink(endpoint.path().c_str());
    }
    size_t served() const { return served_; }

  private:
    std::vector<std::string> answers_;
    asio::io_context io_;
    asio::local::stream_protocol::acceptor acceptor_;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> served_{0};
    std::thread thread_;
};

// A null running leaves the member out; any other text goes in unquoted, as a JSON literal. So
// status("true", {"A"}) has "running":true and one recorder, A.
std::string status(const char *running, const std::vector<std::string> &recorders)
{
    std::string r;
    for (const auto &id : recorders) {
        r += (r.empty() ? "" : ",") + std::string("\"") + id + "\":{\"source\":\"listen\"}";
    }
    std::string member = running != nullptr ? std::string("\"running\":") + running + "," : "";
    return "{\"ok\":true,\"status\":{" + member + "\"local_id\":\"GPS-HOST\",\"links\":\"127.0.0.1:8911\"," +
           "\"recorders\":{" + r + "}}}";
}

TEST(HostStatus, TheRecordersAreTakenOnceTheHostRunsAndAStatusWithoutTheMemberRuns)
{
    ScratchDir dir;
    const std::string path = dir / "ctl.sock";
    {
        // The second answer already lists A but is not running yet: taking it would give one
        // recorder instead of three.
        FakeControl ctl(path, {status("false", {}), status("false", {"A"}), status("true", {"A", "B", "C"})});
        LinkConfig cfg;
        std::string error;
        ASSERT_TRUE(host_status(path, 5.0, &cfg, &error)) << error;
        EXPECT_EQ(cfg.subscribe, (std::vector<std::string>{"A", "B", "C"}));
        EXPECT_EQ(cfg.port, "8911");
        // One request for each answer, and no more once the host runs.
        EXPECT_EQ(ctl.served(), 3u);
    }
    {
        // A host of an earlier version says nothing of it: what it lists is taken at once.
        FakeControl ctl(path, {status(nullptr, {"OLD"})});
        LinkConfig cfg;
        std::string error;
        ASSERT_TRUE(host_status(path, 5.0, &cfg, &error)) << error;
        EXPECT_EQ(cfg.subscribe, (std::vector<std::string>{"OLD"}));
    }
}

TEST(HostStatus, AHostStillStartingAtTheDeadlineGivesNothingAndSaysSo)
{
    ScratchDir dir;
    const std::string path = dir / "ctl.sock";
    FakeControl ctl(path, {status("false", {"A"})});
    LinkConfig cfg;
    std::string error;
    EXPECT_FALSE(host_status(path, 0.3, &cfg, &error));
    EXPECT_TRUE(cfg.subscribe.empty());
    EXPECT_NE(error.find("is still starting"), std::string::npos) << error;
    // How many requests fit before the deadline depends on timing, so just a lower bound is
    // checked.
    EXPECT_GE(ctl.served(), 2u) << "asked again until the deadline";
}

} // namespace
