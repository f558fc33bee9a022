// Limits on what peers may hold: the cap on open links, a package left incomplete, a login that
// never comes, and accept loops that back off when the process is out of descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "counters.h"
#include "ctl_server.h"
#include "ms_host.h"
#include "recorder.h"
#include "settings.h"
#include "support/host_test_support.h"
#include "tcp_links.h"
#include "test_platform.h"

using namespace gps_host;
using host_test::BoundModule;
using host_test::Peer;
using host_test::wait_until;

namespace {

// Answers every login (code 9) with an accept.
void accept_logins(mslink_t *link, int kind, void *arg)
{
    // The cast below holds for read events only, so other kinds leave before arg is touched.
    if (kind != MS_CLIENT_EV_READ) {
        return;
    }
    auto *pkg = static_cast<package *>(arg);
    if (pkg->head[MP_HEAD_CODE] == MP_CODE_LOGIN_REQ) {
        // One buffer per thread, allocated at that thread's first login, so logins answered on
        // different threads never build into the same bytes.
        static thread_local std::vector<uint8_t> buf(65535);
        package out{};
        uint8_t login_data[100] = {};
        if (mp_build_package_accept_res(buf.data(), 65535, pkg->head[9], pkg->head[8], login_data, 100,
                                        &out)) {
            ms_send_package(link, &out);
        }
    }
}

std::vector<uint8_t> login()
{
    return gps_test::login_request("X", 32779);
}

// Counts lines, not occurrences: a line that holds the fragment twice adds one. The tests compare
// the result with the counters to show that an event was logged exactly once.
int log_lines_with(const gps_test::LogCapture &log, const std::string &fragment)
{
    int n = 0;
    for (const gps_test::LogLine &l : log.lines()) {
        n += l.message.find(fragment) != std::string::npos ? 1 : 0;
    }
    return n;
}

// Each test gets its own server, counters and log capture, and calls start() first with the limits
// it needs; it passes 0 for a timeout it does not exercise.
class LinkLimitsTest : public ::testing::Test {
  protected:
    LinkLimitsTest() : bound_(accept_logins) {}
    ~LinkLimitsTest() override
    {
        // server_ is still null if the test never reached start(). The stop runs here because the
        // body of the destructor comes before the members, including the I/O threads, are
        // destroyed.
        if (server_) {
            server_->stop();
        }
    }

    void start(size_t max_links, unsigned package_timeout_ms, unsigned login_timeout_ms)
    {
        LinkSettings s;
        s.address = "127.0.0.1";
        // Port 0 lets the kernel pick a free port, which the tests read back with server_->port().
        s.port = 0;
        s.max_links = max_links;
        s.package_timeout_ms = package_timeout_ms;
        s.login_timeout_ms = login_timeout_ms;
        server_ = std::make_unique<LinkServer>(io_.io(), s, counters_);
        std::string error;
        ASSERT_TRUE(server_->start(&error)) << error;
    }

    // May be called again on a link that is already logged in: a second accept then shows that the
    // link still carries traffic both ways. An empty or short answer gives false before the code
    // byte is indexed.
    bool logged_in(Peer &p)
    {
        p.write(login());
        auto answer = p.read_package();
        return answer.size() > MP_HEAD_LEN && answer[MP_HEAD_CODE] == MP_CODE_LOGIN_ACCEPT;
    }

    HostCounters &host() { return counters_.host(); }

    gps_test::LogCapture log_;
    BoundModule bound_;
    host_test::IoThreads io_;
    CounterRegistry counters_;
    // Declared last, so destroyed first: the server was built with io_ and counters_, and both
    // must outlive it.
    std::unique_ptr<LinkServer> server_;
};

TEST_F(LinkLimitsTest, AConnectionBeyondTheCapIsClosedAtOnceAndCounted)
{
    start(2, 0, 0);
    Peer a(server_->port()), b(server_->port());
    ASSERT_TRUE(logged_in(a));
    ASSERT_TRUE(logged_in(b));
    Peer c(server_->port());
    EXPECT_TRUE(c.closed_by_host());
    EXPECT_TRUE(wait_until([&] { return host().links_refused_limit.load() == 1; }));
    EXPECT_EQ(log_lines_with(log_, "refused: 2 links open"), 1);
    EXPECT_EQ(server_->open_links(), 2u);
    EXPECT_TRUE(logged_in(a)) << "the links within the cap are untouched";

    // A place freed is a place taken.
    a.close();
    // The host notices the close on its own threads. Connecting before the count drops to 1 could
    // still meet the full cap and be refused.
    ASSERT_TRUE(wait_until([&] { return server_->open_links() == 1; }));
    Peer d(server_->port());
    EXPECT_TRUE(logged_in(d));
    EXPECT_EQ(host().links_refused_limit.load(), 1u);
}

TEST_F(LinkLimitsTest, APackageLeftIncompleteIsClosedAfterItsTime)
{
    start(16, 300, 0);
    Peer p(server_->port());
    ASSERT_TRUE(logged_in(p));
    auto half = login();
    half.resize(half.size() / 2);
    p.write(half);
    // Taken after the write, so the host's clock may already be running; the check below therefore
    // accepts 250 ms for a limit of 300 ms.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(p.closed_by_host(std::chrono::seconds(10)));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
    EXPECT_TRUE(wait_until([&] { return host().links_closed_package_timeout.load() == 1; }));
    EXPECT_EQ(log_lines_with(log_, "package not completed within 300 ms of its first byte"), 1);
    EXPECT_EQ(host().links_closed_login_timeout.load(), 0u);
}

// The time runs from each package's first byte: packages that each complete within it keep the
// link open however long the link holds some package's bytes, and an idle link is no package.
TEST_F(LinkLimitsTest, PackagesThatCompleteInTimeKeepTheLink)
{
    // With a limit of 1500 ms, a takes about 900 ms (first bytes at 0, rest at 900) and b about
    // 900 ms (first bytes at 900, rest at 1800). The link holds part of a package for 1800 ms in
    // all, so a clock that was not restarted for b would close it at 1500.
    start(16, 1500, 0);
    Peer p(server_->port());
    auto a = login(), b = login();
    // One write carries the end of a and the first 10 bytes of b, so b's time starts in the same
    // read that completes a.
    std::vector<uint8_t> rest_a_half_b(a.begin() + 10, a.end());
    rest_a_half_b.insert(rest_a_half_b.end(), b.begin(), b.begin() + 10);
    p.write(std::vector<uint8_t>(a.begin(), a.begin() + 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    p.write(rest_a_half_b);
    ASSERT_FALSE(p.read_package().empty()) << "the first package was answered";
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    p.write(std::vector<uint8_t>(b.begin() + 10, b.end()));
    ASSERT_FALSE(p.read_package().empty()) << "the second package was answered";
    std::this_thread::sleep_for(std::chrono::milliseconds(1800)); // idle past the time
    EXPECT_TRUE(logged_in(p));
    EXPECT_EQ(host().links_closed_package_timeout.load(), 0u);
}

TEST_F(LinkLimitsTest, ALinkWithoutAnAcceptedLoginIsClosedAfterItsTime)
{
    start(16, 0, 400);
    Peer silent(server_->port());
    Peer prompt(server_->port());
    ASSERT_TRUE(logged_in(prompt));
    EXPECT_TRUE(silent.closed_by_host(std::chrono::seconds(10)));
    EXPECT_TRUE(wait_until([&] { return host().links_closed_login_timeout.load() == 1; }));
    EXPECT_EQ(log_lines_with(log_, "no login accepted within 400 ms of opening"), 1);
    // The silent link was closed no sooner than its 400 ms, and 600 ms more takes the prompt link
    // well past its own limit too.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_TRUE(logged_in(prompt)) << "a link whose login was accepted stays";
    EXPECT_EQ(host().links_closed_login_timeout.load(), 1u);
}

// The soft limit of open descriptors held at the lowest free descriptor, so that nothing more
// can be opened, until it goes out of scope.
class NoFreeDescriptors {
  public:
    NoFreeDescriptors()
    {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        int lowest = 0;
        // F_GETFD fails on a number that is not open, so the loop stops at the first gap.
        while (::fcntl(lowest, F_GETFD) != -1) {
            ++lowest;
        }
        rlimit low = saved_;
        // The limit is one above the highest number a new descriptor may get. With 0 to 11 open,
        // lowest is 12 and a limit of 12 rules out 12 and everything above; descriptors already
        // open keep working. Only the soft limit moves, so it can be raised again without
        // privileges.
        low.rlim_cur = static_cast<rlim_t>(lowest);
        ok_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
    }
    ~NoFreeDescriptors() { restore(); }
    void restore()
    {
        // Clearing ok_ makes a second call do nothing, so a test may restore early and leave the
        // destructor to cover an early return.
        if (ok_) {
            ::setrlimit(RLIMIT_NOFILE, &saved_);
            ok_ = false;
        }
    }
    bool ok() const { return ok_; }

  private:
    rlimit saved_{};
    bool ok_ = false;
};

// Kept apart from connecting because creating a socket takes a descriptor and connecting it does
// not: the test creates its sockets first and connects them once none are free.
int tcp_socket()
{
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

bool connect_tcp(int fd, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
}

bool connect_unix(int fd, const std::string &path)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    return ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
}

// Out of descriptors, each accept loop (the links, the control socket, a recorder's listening
// source) waits 100 ms, 200 ms, 400 ms, ... before it tries again, with one line per wait, and
// takes the waiting connections once descriptors are free again.
TEST_F(LinkLimitsTest, AcceptLoopsBackOffWhileOutOfDescriptors)
{
    start(16, 0, 0);
    std::string dir = host_test::temp_dir();
    CtlServer ctl(io_.io(), dir + "/ctl/ctl.sock", counters_, [] { return json_object_new_object(); });
    std::string error;
    ASSERT_TRUE(ctl.start(&error)) << error;
    RecorderSettings rs;
    ASSERT_TRUE(parse_recorder_arg("L=listen:127.0.0.1:0", &rs, &error)) << error;
    Recorder rec(io_.io(), rs, counters_);
    ASSERT_TRUE(rec.start(&error)) << error;
    // The endpoint stays empty until the recorder is listening, and the port is parsed from what
    // follows its last colon.
    ASSERT_TRUE(wait_until([&] { return !rec.endpoint().empty(); }));
    uint16_t rec_port =
        static_cast<uint16_t>(std::stoi(rec.endpoint().substr(rec.endpoint().rfind(':') + 1)));

    int link_fd = tcp_socket(), rec_fd = tcp_socket();
    int ctl_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(link_fd, 0);
    ASSERT_GE(rec_fd, 0);
    ASSERT_GE(ctl_fd, 0);
    std::atomic<uint64_t> &links_failed = host().links_accept_failures;
    std::atomic<uint64_t> &ctl_failed = host().ctl_accept_failures;
    std::atomic<uint64_t> &rec_failed = rec.counters().accept_failures;
    {
        NoFreeDescriptors none;
        ASSERT_TRUE(none.ok());
        // Connections complete in the kernel's backlog; only the accepts need descriptors.
        EXPECT_TRUE(connect_tcp(link_fd, server_->port()));
        EXPECT_TRUE(connect_tcp(rec_fd, rec_port));
        EXPECT_TRUE(connect_unix(ctl_fd, ctl.path()));
        // Each loop must have failed at least once before the counts are sampled, so that the
        // window measures waits and not the first try.
        ASSERT_TRUE(wait_until([&] { return links_failed > 0 && ctl_failed > 0 && rec_failed > 0; }));
        auto t0 = std::chrono::steady_clock::now();
        uint64_t at0[] = {links_failed.load(), ctl_failed.load(), rec_failed.load()};
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        none.restore();
        // Waits of 100, 200, 400, 800 ms and then 1 s: a few tries in a second, not thousands.
        uint64_t in_window[] = {links_failed.load() - at0[0], ctl_failed.load() - at0[1],
                                rec_failed.load() - at0[2]};
        for (uint64_t n : in_window) {
            // After a first failure at 0 the retries fall at 100, 300, 700 and 1500 ms, then one
            // each second. That is at most four plus one per second waited, which still holds if
            // the sleep overruns.
            EXPECT_LE(n, static_cast<uint64_t>(4 + waited)) << "tries in " << waited << " s";
        }
    }
    EXPECT_EQ(log_lines_with(log_, "links: accept failed"), static_cast<int>(links_failed.load()));
    EXPECT_EQ(log_lines_with(log_, "ctl: accept failed"), static_cast<int>(ctl_failed.load()));
    EXPECT_EQ(log_lines_with(log_, "recorder L: accept failed"), static_cast<int>(rec_failed.load()));

    // With descriptors again, each waiting connection is taken (the longest wait is 1 s).
    EXPECT_TRUE(wait_until([&] { return host().links_accepted.load() == 1; }));
    EXPECT_TRUE(wait_until([&] { return rec.counters().source_starts.load() == 1; }));
    const char request[] = "{\"cmd\":\"status\"}\n";
    // The control connection is shown to be taken by its answer. The size less one leaves out the
    // string's terminating zero.
    ASSERT_EQ(::write(ctl_fd, request, sizeof request - 1), static_cast<ssize_t>(sizeof request - 1));
    char answer[256] = {};
    // Bounds the read at 10 s, so a missing answer fails the test instead of hanging it.
    timeval tv{10, 0};
    ::setsockopt(ctl_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_GT(::read(ctl_fd, answer, sizeof answer - 1), 0);
    EXPECT_EQ(std::string(answer).rfind("{\"ok\":true", 0), 0u) << answer;
    // Sampled before the stops: ending the accept loops must not count as an accept failure.
    uint64_t failed_after[] = {links_failed.load(), ctl_failed.load(), rec_failed.load()};
    ::close(link_fd);
    ::close(rec_fd);
    ::close(ctl_fd);
    rec.stop();
    ctl.stop();
    EXPECT_EQ(links_failed.load(), failed_after[0]);
    EXPECT_EQ(ctl_failed.load(), failed_after[1]);
    EXPECT_EQ(rec_failed.load(), failed_after[2]);
}

} // namespace
