// The programs as an operator runs them: help and version on standard output with status 0, a
// refused command line on standard error with status 2; ctl answers its version without a host;
// a port in use is named with the option that chooses it; a host that cannot start leaves its
// working folder as it found it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gps_version.h"
#include "support/e2e_host.h"
#include "support/process.h"

using namespace e2e;

namespace {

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
            EXPECT_EQ(r.out.rfind(std::string(p.version) + " " + gps_version(), 0), 0u) << p.name << ": " << r.out;
            EXPECT_EQ(r.err, "") << p.name;
        }
        for (const char *flag : {"-h", "--help"}) {
            std::vector<std::string> argv = p.argv;
            argv.push_back(flag);
            Ran r = run_program(argv, dir_, "", env);
            EXPECT_EQ(r.status, 0) << p.name << " " << flag;
            EXPECT_EQ(r.out.rfind("usage: " + std::string(p.name) + " [OPTIONS]", 0), 0u) << p.name << ": " << r.out;
        }
        std::vector<std::string> argv = p.argv;
        argv.push_back("--no-such-option");
        Ran r = run_program(argv, dir_, "", env);
        EXPECT_EQ(r.status, 2) << p.name;
        EXPECT_EQ(r.out, "") << p.name;
        EXPECT_EQ(r.err, std::string(p.name) + ": unknown option --no-such-option (see " + p.name + " --help)\n")
            << p.name;
    }
}

// A listener as cpp-httplib makes one by default (SO_REUSEPORT), which another with the same
// option could share.
int held_port(uint16_t *port)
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
    int fd = held_port(&port);
    ASSERT_GE(fd, 0);
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    const std::string in_use = "cannot listen on " + addr + ": another server listens there (Address already in use); "
                               "choose another port with ";
    write_file(dir_ + "/not-a-socket", "");
    const std::vector<std::string> host = {build_path("host/gps-host"), "--ctl-socket", dir_ + "/ctl/ctl.sock",
                                           "--module", build_path("gps/libgps.so")};
    struct Row {
        std::vector<std::string> args;
        std::string says;
    } rows[] = {
        {{"--listen", addr}, "gps-host: links: " + in_use + "--listen or the config member \"listen\"\n"},
        {{"--listen", "127.0.0.1:0", "--metrics", addr},
         "gps-host: metrics: " + in_use + "--metrics or the config member \"metrics\"\n"},
        {{"--listen", "127.0.0.1:0", "--recorder", "R=file:" + dir_ + "/missing.log"},
         "gps-host: recorder R: cannot open " + dir_ + "/missing.log: No such file or directory"},
        {{"--listen", "127.0.0.1:0", "--ctl-socket", dir_ + "/not-a-socket"}, "not-a-socket exists and is not a socket"},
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
        EXPECT_TRUE(empty_folder(work)) << r.says << ": " << std::filesystem::directory_iterator(work)->path();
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

} // namespace
