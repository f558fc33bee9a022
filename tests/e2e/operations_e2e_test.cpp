// What an operator does to a running host: signals (reload, log rotation, stray signals), the
// Prometheus endpoint read by a real parser of the format; what an operator types: every
// program's help, version and refusals (status 0, 0 and 2, each on its stream; ctl's version
// without a host), a port in use named with the option that chooses it, and a host that cannot
// start leaving its working folder as it found it; the host as a service under systemd, played by
// the test (the notify protocol: the test binds the datagram socket NOTIFY_SOCKET names and reads
// what the host says, and in which order, with a watchdog; the log on standard error with the
// journal's priority prefixes, JOURNAL_STREAM naming the host's standard error); and the reload
// of its own configuration: recorders added, removed and changed start, stop and restart while
// the untouched one's stream goes on over the same connection, settings that need a restart are
// named and kept, a configuration with an error is refused whole.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gps_version.h"
#include "support/e2e_host.h"
#include "support/nmea_reference.h"
#include "support/process.h"
#include "wait_until.h"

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
    // Running once the module and the recorders run (false while it starts).
    EXPECT_NE(out.find("\"running\": true"), std::string::npos) << out;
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
        // host/metric_table.cpp has a placeholder text.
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

struct Ran {
    int status;
    std::string out, err;
};

Ran run_program(const std::vector<std::string> &argv, const std::string &dir, const std::string &cwd = "",
                const std::vector<std::string> &env = {})
{
    static int n = 0;
    std::string err = dir + "/stderr" + std::to_string(n++) + ".txt";
    Process::Options o{argv, cwd, err, false};
    o.env = env;
    Process p(o);
    p.wait_for([](const std::vector<std::string> &) { return false; }, std::chrono::seconds(20));
    Ran r{p.stop(SIGKILL, std::chrono::milliseconds(100)), "", read_file(err)};
    for (const std::string &l : p.lines()) {
        r.out += l + "\n";
    }
    return r;
}

class CliE2E : public ::testing::Test {
  protected:
    ~CliE2E() override { remove_unless_failed(dir_); }
    std::string dir_ = make_temp_dir();
};

TEST_F(CliE2E, HelpVersionAndRefusalsOfEveryProgram)
{
    struct Program {
        std::vector<std::string> argv;
        const char *name; // in usage lines and refusals
        const char *version;
    } programs[] = {
        {{build_path("host/gps-host")}, "gps-host", "gps-host"},
        {{build_path("host/gps-host"), "ctl"}, "gps-host ctl", "gps-host"},
        {{build_path("tools/client/gps-client")}, "gps-client", "gps-client"},
        {{build_path("tools/webserver/gps-webserver")}, "gps-webserver", "gps-webserver"},
        {{build_path("tools/replay/gps-replay")}, "gps-replay", "gps-replay"},
        {{build_path("tools/load/gps-loadbench")}, "gps-loadbench", "gps-loadbench"},
    };
    // No host of this user runs where ctl would look: its version needs none.
    std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + dir_};
    for (const Program &p : programs) {
        for (const char *flag : {"-V", "--version"}) {
            std::vector<std::string> argv = p.argv;
            argv.push_back(flag);
            Ran r = run_program(argv, dir_, "", env);
            EXPECT_EQ(r.status, 0) << p.name << " " << flag << ": " << r.err;
            EXPECT_EQ(r.out.rfind(std::string(p.version) + " " + gps_version(), 0), 0u)
                << p.name << ": " << r.out;
            EXPECT_EQ(r.err, "") << p.name;
        }
        for (const char *flag : {"-h", "--help"}) {
            std::vector<std::string> argv = p.argv;
            argv.push_back(flag);
            Ran r = run_program(argv, dir_, "", env);
            EXPECT_EQ(r.status, 0) << p.name << " " << flag;
            EXPECT_EQ(r.out.rfind("usage: " + std::string(p.name) + " [OPTIONS]", 0), 0u)
                << p.name << ": " << r.out;
        }
        std::vector<std::string> argv = p.argv;
        argv.push_back("--no-such-option");
        Ran r = run_program(argv, dir_, "", env);
        EXPECT_EQ(r.status, 2) << p.name;
        EXPECT_EQ(r.out, "") << p.name;
        EXPECT_EQ(r.err,
                  std::string(p.name) + ": unknown option --no-such-option (see " + p.name + " --help)\n")
            << p.name;
    }
}

bool empty_folder(const std::string &dir)
{
    return std::filesystem::is_empty(dir);
}

// Every "port in use" says the same and names what chooses the port; a host that cannot start
// (a port in use, a capture missing, a control socket path taken) writes nothing in its working
// folder, the folder it was started in.
TEST_F(CliE2E, APortInUseIsNamedWithItsOptionAndAHostThatCannotStartWritesNothing)
{
    uint16_t port = 0;
    int fd = sharing_listener(&port);
    ASSERT_GE(fd, 0);
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    const std::string in_use = "cannot listen on " + addr +
                               ": another server listens there (Address already in use); "
                               "choose another port with ";
    write_file(dir_ + "/not-a-socket", "");
    const std::vector<std::string> host = {build_path("host/gps-host"), "--ctl-socket",
                                           dir_ + "/ctl/ctl.sock", "--module", build_path("gps/libgps.so")};
    struct Row {
        std::vector<std::string> args;
        std::string says;
    } rows[] = {
        {{"--listen", addr}, "gps-host: links: " + in_use + "--listen or the config member \"listen\"\n"},
        {{"--listen", "127.0.0.1:0", "--metrics", addr},
         "gps-host: metrics: " + in_use + "--metrics or the config member \"metrics\"\n"},
        {{"--listen", "127.0.0.1:0", "--recorder", "R=file:" + dir_ + "/missing.log"},
         "gps-host: recorder R: cannot open " + dir_ + "/missing.log: No such file or directory"},
        {{"--listen", "127.0.0.1:0", "--ctl-socket", dir_ + "/not-a-socket"},
         "not-a-socket exists and is not a socket"},
    };
    int n = 0;
    for (const Row &r : rows) {
        std::string work = dir_ + "/work" + std::to_string(n++);
        std::filesystem::create_directories(work);
        std::vector<std::string> argv = host;
        argv.insert(argv.end(), r.args.begin(), r.args.end());
        Ran ran = run_program(argv, dir_, work);
        EXPECT_EQ(ran.status, 1) << r.says << "\n" << ran.err;
        EXPECT_NE(ran.err.find(r.says), std::string::npos) << ran.err;
        EXPECT_TRUE(empty_folder(work))
            << r.says << ": " << std::filesystem::directory_iterator(work)->path();
    }
    // A working folder named by --workdir is not even made.
    std::vector<std::string> argv = host;
    argv.insert(argv.end(), {"--listen", addr, "--workdir", dir_ + "/never"});
    EXPECT_EQ(run_program(argv, dir_).status, 1);
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/never"));

    Ran web = run_program({build_path("tools/webserver/gps-webserver"), "--listen", addr}, dir_);
    EXPECT_EQ(web.status, 1);
    EXPECT_EQ(web.err, "gps-webserver: " + in_use + "--listen\n");
    ::close(fd);
}

// A TCP connection to a loopback port (plain sockets: this file does without Asio's headers).
class Loopback {
  public:
    explicit Loopback(uint16_t port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ~Loopback()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Loopback(const Loopback &) = delete;
    Loopback &operator=(const Loopback &) = delete;
    bool connected() const { return connected_; }
    bool send(const std::string &text)
    {
        for (size_t done = 0; done < text.size();) {
            ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
};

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
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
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

    ASSERT_TRUE(
        notify.wait_for([](const std::string &m) { return has(m, "READY=1"); }, std::chrono::seconds(10)))
        << host_.log();
    const std::string ready = notify.messages().back();
    EXPECT_EQ(value_of(ready, "STATUS"),
              "links on 127.0.0.1:" + std::to_string(host_.link_port()) + ", 0 open; 1 recorder: 1 waiting")
        << ready;
    // Ready means listening: the link port takes a connection.
    {
        Loopback s(host_.link_port());
        EXPECT_TRUE(s.connected()) << std::strerror(errno);
    }
    // The watchdog hears from the host while it runs (every tenth of a second here).
    int pings = 0;
    EXPECT_TRUE(notify.wait_for([&](const std::string &m) { return has(m, "WATCHDOG=1") && ++pings == 3; },
                                std::chrono::seconds(10)));

    ASSERT_EQ(host_.signal(SIGHUP), 0);
    ASSERT_TRUE(notify.wait_for([](const std::string &m) { return has(m, "RELOADING=1"); },
                                std::chrono::seconds(10)));
    EXPECT_NE(value_of(notify.messages().back(), "MONOTONIC_USEC"), "");
    ASSERT_TRUE(
        notify.wait_for([](const std::string &m) { return has(m, "READY=1"); }, std::chrono::seconds(10)));
    EXPECT_EQ(
        value_of(notify.messages().back(), "STATUS").rfind("reloaded: recorders: 1 unchanged; links on ", 0),
        0u)
        << notify.messages().back();

    EXPECT_EQ(host_.stop(), 0);
    ASSERT_TRUE(
        notify.wait_for([](const std::string &m) { return has(m, "STOPPING=1"); }, std::chrono::seconds(1)));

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
        EXPECT_TRUE(p == '<' && log.find('>', at) == at + 2)
            << "a line without its priority: " << log.substr(at, 80);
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

// Each look asks the host's process, so not too often.
bool wait_until(const std::function<bool()> &pred)
{
    return gps_test::wait_until(pred, std::chrono::seconds(20), std::chrono::milliseconds(20));
}

// n fixes of a receiver, one a second from second `from` of the day.
std::string fixes(int from, int n)
{
    std::string out;
    for (int i = from; i < from + n; ++i) {
        char body[96];
        std::snprintf(body, sizeof body,
                      "GPRMC,%02d%02d%02d.00,A,4807.0380,N,01131.0000,E,1.0,45.0,010125,,,A", i / 3600 % 24,
                      i / 60 % 60, i % 60);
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
    Loopback receiver(static_cast<uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1))));
    ASSERT_TRUE(receiver.connected()) << std::strerror(errno);
    ASSERT_TRUE(receiver.send(fixes(3600, 5)));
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
    ASSERT_TRUE(log_has("SIGHUP: recorders: NEW added; GONE removed; CHANGE restarted; 1 unchanged"))
        << host_.log();
    EXPECT_TRUE(
        log_has("SIGHUP: settings that need a restart keep their values until then: threads (4; then 2)"));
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
    ASSERT_TRUE(receiver.send(fixes(3700, 5)));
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
    EXPECT_TRUE(
        log_has("SIGHUP: the configuration is refused and the running one stays: config " + cfg + ":1:"))
        << host_.log();
    std::string out;
    ASSERT_EQ(host_.ctl({"status"}, &out), 0);
    JsonDoc after(out);
    EXPECT_TRUE(after.has("recorders.NEW") && after.has("recorders.CHANGE") && after.has("recorders.KEEP"))
        << after.text();
    ASSERT_TRUE(receiver.send(fixes(3800, 5)));
    EXPECT_TRUE(client->wait_for([](const auto &l) { return count_with(l, event_of("KEEP")) >= 15; },
                                 std::chrono::seconds(20)));

    // A recorder that cannot start is named and left out; the others go on.
    write_file(cfg, config(keep + "," + recorder("MISSING", "file:" + dir_ + "/no-such.log"), 4));
    ASSERT_EQ(host_.signal(SIGHUP), 0);
    EXPECT_TRUE(log_has(
        "SIGHUP: recorders: NEW, CHANGE removed; recorder MISSING: cannot open " + dir_ +
        "/no-such.log: No such file or directory (add wait=1 to the source to wait for it); 1 unchanged"))
        << host_.log();
    EXPECT_TRUE(host_.running());
    client->stop(SIGTERM);
    EXPECT_EQ(host_.stop(), 0) << "a clean stop after the reloads";
}

} // namespace
