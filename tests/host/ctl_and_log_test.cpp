// The control socket (who may open it, what is pushed, what is answered) and the log's
// per-site limit.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <fstream>
#include <mutex>
#include <sstream>

#include "ctl_client.h"
#include "ctl_server.h"
#include "host_log.h"
#include "log_settings.h"
#include "support/host_test_support.h"
#include "test_platform.h"

using namespace gps_host;
using host_test::BoundModule;

namespace {

struct Commands {
    std::mutex mu;
    std::vector<std::string> texts;
    std::vector<bool> had_host;
};

// Answers every command but update_gps_config with {"ret":7} through the request's addresses.
void on_push(Commands &c, int ev, void *arg)
{
    if (ev != MS_CLIENT_EV_PUSH) {
        return;
    }
    json_object *o = json_tokener_parse(static_cast<const char *>(arg));
    json_object *v = nullptr;
    json_object_object_get_ex(o, "cmd", &v);
    std::string text = reinterpret_cast<const char *>(static_cast<intptr_t>(json_object_get_int64(v)));
    bool host = json_object_object_get_ex(o, "hostaddr", nullptr);
    if (text.find("update_gps_config") == std::string::npos) {
        json_object_object_get_ex(o, "ret", &v);
        char *ret = reinterpret_cast<char *>(static_cast<intptr_t>(json_object_get_int64(v)));
        json_object_object_get_ex(o, "ret_size", &v);
        auto *ret_size = reinterpret_cast<int32_t *>(static_cast<intptr_t>(json_object_get_int64(v)));
        *ret_size = std::snprintf(ret, 16, "{\"ret\":7}") + 1;
    }
    json_object_put(o);
    std::lock_guard<std::mutex> lock(c.mu);
    c.texts.push_back(text);
    c.had_host.push_back(host);
}

std::string ask(const std::string &path, const std::string &request)
{
    asio::io_context io;
    asio::local::stream_protocol::socket s(io);
    s.connect(asio::local::stream_protocol::endpoint(path));
    asio::write(s, asio::buffer(request + "\n"));
    asio::streambuf buf;
    std::error_code ec;
    size_t n = asio::read_until(s, buf, '\n', ec);
    return std::string(asio::buffers_begin(buf.data()),
                       asio::buffers_begin(buf.data()) + static_cast<long>(n));
}

class CtlTest : public ::testing::Test {
  protected:
    CtlTest()
        : bound_([this](mslink_t *, int ev, void *arg) { on_push(commands_, ev, arg); }),
          dir_(host_test::temp_dir()), path_(dir_ + "/ctl/ctl.sock"), server_(io_.io(), path_, counters_, [] {
              json_object *o = json_object_new_object();
              json_object_object_add(o, "links", json_object_new_string("127.0.0.1:1"));
              return o;
          })
    {
        std::string error;
        EXPECT_TRUE(server_.start(&error)) << error;
    }

    Commands commands_;
    BoundModule bound_;
    std::string dir_;
    std::string path_;
    host_test::IoThreads io_;
    CounterRegistry counters_;
    CtlServer server_;
};

TEST_F(CtlTest, SocketAndItsFolderAreOnlyThisUsers)
{
    struct stat st {};
    ASSERT_EQ(stat((dir_ + "/ctl").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CtlTest, SettingsCommandsArePushedAndTheReplyComesBack)
{
    struct Row {
        std::string request;
        std::string pushed;
        std::string answer;
    } rows[] = {
        {R"({"cmd":"gps_info","param":{"url":"http://127.0.0.1:7000/GPS/jsp/","interval":0}})",
         R"({"cmd":"gps_info","param":{"url":"http://127.0.0.1:7000/GPS/jsp/","interval":0}})",
         "{\"ok\":true,\"reply\":\"{\\\"ret\\\":7}\"}\n"},
        {R"({"cmd":"update_gps_config"})", R"({"cmd":"update_gps_config"})", "{\"ok\":true}\n"},
        {R"({"cmd":"update_config"})", R"({"cmd":"update_config"})",
         "{\"ok\":true,\"reply\":\"{\\\"ret\\\":7}\"}\n"},
        {R"({"cmd":"get_update_config_status"})", R"({"cmd":"get_update_config_status"})",
         "{\"ok\":true,\"reply\":\"{\\\"ret\\\":7}\"}\n"},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(ask(path_, r.request), r.answer) << r.request;
    }
    std::lock_guard<std::mutex> lock(commands_.mu);
    ASSERT_EQ(commands_.texts.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(commands_.texts[i], rows[i].pushed);
        EXPECT_FALSE(commands_.had_host[i]) << "a settings command names no recorder";
    }
    EXPECT_EQ(counters_.host().commands.load(), 4u);
}

// The module gets the URL as given; the log line of the command hides its user and password.
TEST_F(CtlTest, TheLogHidesTheUserInfoOfTheUrl)
{
    gps_test::LogCapture log;
    const std::string request =
        R"({"cmd":"gps_info","param":{"url":"http://op:s3cret@10.0.0.9:81/GPS/jsp/","interval":2}})";
    EXPECT_EQ(ask(path_, request), "{\"ok\":true,\"reply\":\"{\\\"ret\\\":7}\"}\n");
    {
        std::lock_guard<std::mutex> lock(commands_.mu);
        ASSERT_EQ(commands_.texts.size(), 1u);
        EXPECT_NE(commands_.texts[0].find("op:s3cret@"), std::string::npos) << commands_.texts[0];
    }
    EXPECT_TRUE(log.contains_text(R"(ctl: pushing {"cmd":"gps_info","param":{"url":"http://10.0.0.9:81/GPS/jsp/","interval":2}})"));
    EXPECT_FALSE(log.contains_text("s3cret"));
}

TEST(CtlLogText, OnlyTheUserInfoGoes)
{
    const std::pair<const char *, const char *> rows[] = {
        {R"({"cmd":"gps_info","param":{"url":"http://a:b@h/p@q","x":1}})",
         R"({"cmd":"gps_info","param":{"url":"http://h/p@q","x":1}})"},
        {R"({"cmd":"gps_info","param":{"url":"http://u@h:1"}})", R"({"cmd":"gps_info","param":{"url":"http://h:1"}})"},
        {R"({"cmd":"gps_info","param":{"url":"http://h/"}})", R"({"cmd":"gps_info","param":{"url":"http://h/"}})"},
        {R"({"cmd":"gps_info","param":{"url":7}})", R"({"cmd":"gps_info","param":{"url":7}})"},
        {R"({"cmd":"update_config"})", R"({"cmd":"update_config"})"},
    };
    for (const auto &[in, out] : rows) {
        json_object *o = json_tokener_parse(in);
        ASSERT_NE(o, nullptr) << in;
        EXPECT_EQ(command_log_text(o), out);
        json_object_put(o);
    }
}

TEST_F(CtlTest, RequestsThatAreNotCommandsPushNothing)
{
    for (const char *req : {"not json", R"({"cmd":"gps_info"})", R"({"cmd":"gps_info","param":[1]})",
                            R"({"cmd":"$GPRMC,120000"})", R"({"nocmd":1})"}) {
        std::string a = ask(path_, req);
        EXPECT_EQ(a.rfind("{\"ok\":false,\"error\":", 0), 0u) << req << " -> " << a;
    }
    std::lock_guard<std::mutex> lock(commands_.mu);
    EXPECT_TRUE(commands_.texts.empty());
}

// The answer to an unknown command names it, so a request that is not UTF-8 is refused before
// it is read: overlong forms, surrogates and stray continuation bytes never reach an answer.
TEST(CtlRequest, TextThatIsNotUtf8IsRefusedAndUtf8IsRead)
{
    CounterRegistry counters;
    auto status = [] { return json_object_new_object(); };
    const struct {
        std::string name; // bytes inside {"cmd":"..."}
        bool refused;
    } cases[] = {
        {"\xC1\xBF", true}, {"a\x80", true},     {"\xED\xA0\x80", true},      {"\xF4\x90\x80\x80", true},
        {"\xE2\x82", true}, {"\xC3\xA9", false}, {"\xF0\x9F\x98\x80", false},
    };
    for (const auto &c : cases) {
        const std::string &name = c.name;
        std::string a = ctl_handle_request("{\"cmd\":\"" + name + "\"}", counters, status);
        EXPECT_EQ(a.find("not valid UTF-8") != std::string::npos, c.refused)
            << testing::PrintToString(name) << " -> " << a;
        EXPECT_EQ(a.find(name) != std::string::npos, !c.refused)
            << testing::PrintToString(name) << " -> " << a;
    }
}

TEST_F(CtlTest, CountersAndStatusAreAnsweredByTheHost)
{
    json_object *c = json_tokener_parse(ask(path_, R"({"cmd":"counters"})").c_str());
    ASSERT_NE(c, nullptr);
    json_object *v = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(c, "counters", &v));
    EXPECT_TRUE(json_object_object_get_ex(v, "host", nullptr));
    EXPECT_TRUE(json_object_object_get_ex(v, "recorders", nullptr));
    EXPECT_TRUE(json_object_object_get_ex(v, "links", nullptr));
    json_object_put(c);
    EXPECT_EQ(ask(path_, R"({"cmd":"status"})"), "{\"ok\":true,\"status\":{\"links\":\"127.0.0.1:1\"}}\n");
}

// Connects as another user (uid 65534) with these supplementary groups and sends "status":
// 0 answered, 1 refused by the host (closed without an answer), 2 the connect itself refused
// (the socket's permissions).
int status_as_other_user(const std::string &path, const std::vector<gid_t> &groups)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(groups.size(), groups.data()) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(3);
        }
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
            _exit(2);
        }
        const char req[] = "{\"cmd\":\"status\"}\n";
        // A refused connection may be closed before the request is written: no SIGPIPE for that.
        if (send(fd, req, sizeof(req) - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(req) - 1)) {
            _exit(1);
        }
        char buf[256];
        ssize_t n = read(fd, buf, sizeof(buf) - 1);
        _exit(n > 0 && std::strstr(buf, "\"ok\":true") != nullptr ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CtlGroup, MembersOfTheControlGroupAreAdmittedOthersNot)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to connect as another user";
    }
    group *g = getgrgid(getegid());
    ASSERT_NE(g, nullptr);
    host_test::IoThreads io;
    CounterRegistry counters;
    std::string dir = host_test::temp_dir();
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0); // the other user may reach the socket's folder
    std::string path = dir + "/ctl/ctl.sock";
    CtlServer server(
        io.io(), path, counters, [] { return json_object_new_object(); }, g->gr_name);
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    struct stat st {};
    ASSERT_EQ(stat((dir + "/ctl").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    EXPECT_EQ(st.st_gid, g->gr_gid);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(st.st_gid, g->gr_gid);

    EXPECT_EQ(status_as_other_user(path, {g->gr_gid}), 0) << "a member of the group";
    EXPECT_EQ(status_as_other_user(path, {}), 2) << "not a member: the folder keeps it out";
    server.stop();

    // Without the group, a member is refused by the peer check even if the folder lets it in.
    CtlServer private_server(io.io(), dir + "/p/ctl.sock", counters, [] { return json_object_new_object(); });
    ASSERT_TRUE(private_server.start(&error)) << error;
    ASSERT_EQ(chmod((dir + "/p").c_str(), 0750), 0);
    ASSERT_EQ(chmod((dir + "/p/ctl.sock").c_str(), 0660), 0);
    EXPECT_EQ(status_as_other_user(dir + "/p/ctl.sock", {g->gr_gid}), 1);
    private_server.stop();
}

// What ctl says when it cannot reach the host: the path it tried, why, and the service's socket.
TEST(CtlClient, AnUnreachableHostIsExplained)
{
    std::string dir = host_test::temp_dir();
    const std::string service = dir + "/service/ctl.sock";
    // A socket that no one listens on any more: a host that did not stop cleanly left it.
    std::string stale = dir + "/stale.sock";
    {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", stale.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
        close(fd);
    }
    std::ofstream(dir + "/plain") << "";
    const struct {
        std::string path;
        std::string says;
    } rows[] = {
        {dir + "/none.sock", "cannot reach the host at " + dir +
                                 "/none.sock: no socket there: is gps-host running?; "
                                 "the service's socket is " +
                                 service + " (--socket PATH names another)"},
        {stale, "cannot reach the host at " + stale +
                    ": the socket refuses connections: the host that made it has "
                    "stopped; the service's socket is " +
                    service},
        {dir + "/plain", "cannot reach the host at " + dir + "/plain: it is not a socket; "},
        {service, "cannot reach the host at " + service + " (the service's socket): no socket there"},
    };
    for (const auto &r : rows) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", r.path.c_str());
        int rc = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        int err = errno;
        close(fd);
        ASSERT_NE(rc, 0) << r.path;
        std::string text = ctl_unreachable_text(r.path, err, service);
        EXPECT_EQ(text.rfind(r.says, 0), 0u) << text;
    }
    EXPECT_EQ(ctl_unreachable_text(service, ENOENT, service, dir + "/own.sock"),
              "cannot reach the host at " + service +
                  " (the service's socket): no socket there: is gps-host "
                  "running?; a host of this user would listen on " +
                  dir + "/own.sock (--socket PATH names another)");
    // Without --socket: this user's own socket when there is one, else the service's.
    EXPECT_EQ(ctl_socket_to_try(dir + "/none.sock", service), service);
    EXPECT_EQ(ctl_socket_to_try(stale, service), stale);
}

// A user outside the service's group is told the service's socket (not this user's own, which
// does not exist) and which group to join.
TEST(CtlClient, AUserOutsideTheGroupIsToldToJoinIt)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to connect as another user";
    }
    group *g = getgrgid(getegid());
    ASSERT_NE(g, nullptr);
    host_test::IoThreads io;
    CounterRegistry counters;
    std::string dir = host_test::temp_dir();
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    const std::string service = dir + "/service/ctl.sock";
    CtlServer server(
        io.io(), service, counters, [] { return json_object_new_object(); }, g->gr_name);
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(3);
        }
        std::string path = ctl_socket_to_try(dir + "/own/ctl.sock", service);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
        int rc = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        std::string text = rc == 0 ? "connected" : ctl_unreachable_text(path, errno, service);
        ssize_t ignored = write(out[1], text.data(), text.size());
        (void)ignored;
        _exit(0);
    }
    close(out[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) {
        text.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(
        text,
        "cannot reach the host at " + service +
            " (the service's socket): permission denied: the host admits its own user, root and the group " +
            g->gr_name + ": add yourself to the group " + g->gr_name +
            " (then log in again) (--socket PATH names another)");
    server.stop();
}

TEST(CtlFolder, AFolderOthersCanEnterIsRefused)
{
    std::string dir = host_test::temp_dir() + "/open";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    chmod(dir.c_str(), 0755);
    std::string error;
    EXPECT_FALSE(ensure_private_dir(dir, &error));
    EXPECT_NE(error.find("0700"), std::string::npos);
    chmod(dir.c_str(), 0700);
    EXPECT_TRUE(ensure_private_dir(dir, &error)) << error;
}

TEST(HostLog, PerSiteLimitWritesACountOfWhatItHeldBack)
{
    std::string path = host_test::temp_dir() + "/host.log";
    LogSettings s;
    s.file = path;
    s.site_limit = 3;
    s.site_window_seconds = 3600;
    std::string error;
    ASSERT_TRUE(log_setup(s, &error)) << error;
    uint64_t before = log_suppressed_total();
    for (int i = 0; i < 10; ++i) {
        HOST_LOG(LOG_LEVEL_DETAIL, "fix %d", i);
    }
    HOST_LOG(LOG_LEVEL_FAILURE, "another site");
    log_shutdown();
    log_set_levels(LOG_LEVELS_ALL);
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) {
        lines.push_back(l);
    }
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_NE(lines[0].find("fix 0"), std::string::npos);
    EXPECT_NE(lines[2].find("fix 2"), std::string::npos);
    EXPECT_NE(lines[3].find("another site"), std::string::npos);
    EXPECT_NE(lines[4].find("7 lines from ctl_and_log_test.cpp:"), std::string::npos) << lines[4];
    EXPECT_EQ(log_suppressed_total() - before, 7u);
}

TEST(HostLog, LevelSetFiltersLines)
{
    std::string path = host_test::temp_dir() + "/levels.log";
    LogSettings s;
    s.file = path;
    ASSERT_TRUE(parse_min_level("failure", &s.levels));
    std::string error;
    ASSERT_TRUE(log_setup(s, &error)) << error;
    HOST_LOG(LOG_LEVEL_DETAIL, "detail");
    HOST_LOG(LOG_LEVEL_PROGRESS, "progress");
    HOST_LOG(LOG_LEVEL_FAILURE, "failure");
    log_shutdown();
    log_set_levels(LOG_LEVELS_ALL);
    std::stringstream all;
    all << std::ifstream(path).rdbuf();
    EXPECT_EQ(all.str().find("detail"), std::string::npos);
    EXPECT_EQ(all.str().find("progress"), std::string::npos);
    EXPECT_NE(all.str().find("[2] ctl_and_log_test.cpp:"), std::string::npos);
}

TEST(HostLog, JsonLinesAreValidUtf8WhateverTheTextHolds)
{
    struct Row {
        std::string text;
        std::string body;
    } rows[] = {
        {"plain", "plain"},
        {"quote \" and \\ back", "quote \\\" and \\\\ back"},
        {"tab\tnl\ncr\r bell\x07 del\x7f", "tab\\tnl\\ncr\\r bell\\u0007 del\\u007f"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x9b\xb0",
         "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x9b\xb0"}, // 2, 3, 4 bytes
        {"lone \xff byte", "lone \\ufffd byte"},
        {"cut \xe2\x82", "cut \\ufffd\\ufffd"},                           // a sequence cut short
        {"overlong \xc0\xaf", "overlong \\ufffd\\ufffd"},                 // '/' in two bytes
        {"surrogate \xed\xa0\x80", "surrogate \\ufffd\\ufffd\\ufffd"},    // U+D800
        {"above \xf4\x90\x80\x80", "above \\ufffd\\ufffd\\ufffd\\ufffd"}, // U+110000
    };
    for (const Row &r : rows) {
        EXPECT_EQ(json_string_body(r.text.data(), r.text.size()), r.body) << r.text;
    }

    std::string path = host_test::temp_dir() + "/json.log";
    LogSettings s;
    s.file = path;
    s.json = true;
    std::string error;
    ASSERT_TRUE(log_setup(s, &error)) << error;
    HOST_LOG(LOG_LEVEL_FAILURE, "size < 0: \"%s\" \xff", "x");
    int line = __LINE__ - 1;
    log_shutdown();
    std::ifstream in(path);
    std::string text;
    ASSERT_TRUE(std::getline(in, text));
    json_object *o = json_tokener_parse(text.c_str());
    ASSERT_NE(o, nullptr) << text;
    auto member = [&](const char *k) {
        json_object *v = nullptr;
        EXPECT_TRUE(json_object_object_get_ex(o, k, &v)) << k << " in " << text;
        return v;
    };
    EXPECT_STREQ(json_object_get_string(member("level")), "failure") << "the level by its name";
    EXPECT_STREQ(json_object_get_string(member("file")), "ctl_and_log_test.cpp");
    EXPECT_EQ(json_object_get_int(member("line")), line);
    EXPECT_STREQ(json_object_get_string(member("text")), "size < 0: \"x\" \xef\xbf\xbd");
    std::string time = json_object_get_string(member("time"));
    EXPECT_EQ(time.size(), std::string("2024-05-01T12:34:56.789+00:00").size()) << time;
    json_object_put(o);
}

TEST(HostLog, LevelNamesAndSyslogPriorities)
{
    const struct {
        int level;
        const char *name;
        int priority;
    } rows[] = {
        {LOG_LEVEL_FATAL, "fatal", 2},       {LOG_LEVEL_FAILURE, "failure", 3},
        {LOG_LEVEL_PROGRESS, "progress", 6}, {LOG_LEVEL_DETAIL, "detail", 7},
        {LOG_LEVEL_MULTIPART, "info", 6},    {3, "3", 6},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(level_name(r.level), r.name) << r.level;
        EXPECT_EQ(level_priority(r.level), r.priority) << r.level;
    }
}

// Standard error sent to a file for the time of one test, as systemd sends it to the journal.
class StderrToFile {
  public:
    explicit StderrToFile(const std::string &path)
    {
        std::fflush(stderr);
        saved_ = ::dup(2);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrToFile() { restore(); }
    void restore()
    {
        if (saved_ >= 0) {
            std::fflush(stderr);
            ::dup2(saved_, 2);
            ::close(saved_);
            saved_ = -1;
        }
    }

  private:
    int saved_ = -1;
};

std::string journal_stream_of(const std::string &path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Lines for the journal carry their syslog priority, so that journalctl -p err finds the
// failures; the automatic mode takes them only when standard error is the journal's stream.
TEST(HostLog, JournalLinesBeginWithTheirPriority)
{
    std::string dir = host_test::temp_dir();
    const char *saved_stream = std::getenv("JOURNAL_STREAM");
    std::string saved = saved_stream != nullptr ? saved_stream : "";
    const struct Row {
        const char *name;
        JournalMode mode;
        int stream; // 0: unset, 1: standard error's file, 2: another file
        bool to_file;
        bool prefixed;
    } rows[] = {
        {"yes", JournalMode::yes, 0, false, true},
        {"auto under the journal", JournalMode::automatic, 1, false, true},
        {"auto without the journal", JournalMode::automatic, 0, false, false},
        {"auto, the journal is another stream", JournalMode::automatic, 2, false, false},
        {"no under the journal", JournalMode::no, 1, false, false},
        {"yes to a log file", JournalMode::yes, 1, true, false},
    };
    int n = 0;
    for (const Row &r : rows) {
        std::string err = dir + "/stderr" + std::to_string(n) + ".txt";
        std::string other = dir + "/other" + std::to_string(n) + ".txt";
        std::string file = dir + "/log" + std::to_string(n++) + ".txt";
        std::ofstream(other) << "";
        StderrToFile redirect(err);
        if (r.stream == 0) {
            ::unsetenv("JOURNAL_STREAM");
        } else {
            ::setenv("JOURNAL_STREAM", journal_stream_of(r.stream == 1 ? err : other).c_str(), 1);
        }
        LogSettings s;
        s.journal = r.mode;
        s.site_limit = 0;
        if (r.to_file) {
            s.file = file;
        }
        std::string error;
        ASSERT_TRUE(log_setup(s, &error)) << error;
        HOST_LOG(LOG_LEVEL_FAILURE, "refused\nsecond line");
        HOST_LOG(LOG_LEVEL_PROGRESS, "going on");
        HOST_LOG(LOG_LEVEL_FATAL, "the end");
        log_buf_lock();
        log_buf_date();
        log_buf_msg("[info] parts: ");
        log_buf_msg_unlock("%d", 2);
        log_shutdown();
        redirect.restore();
        std::string text = host_test::read_file(r.to_file ? file : err);
        if (r.prefixed) {
            EXPECT_NE(text.find("<3>[2] ctl_and_log_test.cpp:"), std::string::npos) << r.name << "\n" << text;
            EXPECT_NE(text.find(" refused\\x0asecond line\n"), std::string::npos) << "one line, one entry";
            EXPECT_NE(text.find("<6>[1] ctl_and_log_test.cpp:"), std::string::npos) << r.name << "\n" << text;
            EXPECT_NE(text.find("<2>[5] ctl_and_log_test.cpp:"), std::string::npos) << r.name << "\n" << text;
            EXPECT_NE(text.find("<6>[info] parts: 2\n"), std::string::npos) << r.name << "\n" << text;
        } else {
            EXPECT_EQ(text.find('<'), std::string::npos) << r.name << "\n" << text;
            EXPECT_NE(text.find("[2] ctl_and_log_test.cpp:"), std::string::npos) << r.name << "\n" << text;
        }
    }
    if (saved_stream != nullptr) {
        ::setenv("JOURNAL_STREAM", saved.c_str(), 1);
    } else {
        ::unsetenv("JOURNAL_STREAM");
    }
}

TEST(HostLog, ReopenWritesToTheFileAtThePathAgain)
{
    std::string dir = host_test::temp_dir();
    LogSettings s;
    s.file = dir + "/a.log";
    std::string error;
    ASSERT_TRUE(log_setup(s, &error)) << error;
    HOST_LOG(LOG_LEVEL_PROGRESS, "before the rotation");
    ASSERT_EQ(std::rename(s.file.c_str(), (dir + "/a.log.1").c_str()), 0);
    HOST_LOG(LOG_LEVEL_PROGRESS, "still to the moved file");
    ASSERT_TRUE(log_reopen(&error)) << error;
    HOST_LOG(LOG_LEVEL_PROGRESS, "after the rotation");
    log_shutdown();
    std::stringstream old_file, new_file;
    old_file << std::ifstream(dir + "/a.log.1").rdbuf();
    new_file << std::ifstream(s.file).rdbuf();
    EXPECT_NE(old_file.str().find("still to the moved file"), std::string::npos);
    EXPECT_EQ(old_file.str().find("after the rotation"), std::string::npos);
    EXPECT_NE(new_file.str().find("after the rotation"), std::string::npos);
    EXPECT_EQ(new_file.str().find("before"), std::string::npos);
}

} // namespace
