// The pieces an end-to-end test starts: gps-host on loopback with ephemeral ports in a private
// temporary folder, gps-client and gps-webserver; and JSON lines as they print them.
#pragma once

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "process.h"

namespace e2e {

// One parsed JSON text; values are read by a dotted path ("data.obj.id").
class JsonDoc {
  public:
    explicit JsonDoc(const std::string &text);
    ~JsonDoc();
    JsonDoc(JsonDoc &&other) noexcept;
    JsonDoc(const JsonDoc &) = delete;
    JsonDoc &operator=(const JsonDoc &) = delete;

    bool ok() const { return o_ != nullptr; }
    json_object *get(const std::string &path) const;
    bool has(const std::string &path) const { return get(path) != nullptr; }
    std::string str(const std::string &path) const;
    double num(const std::string &path) const;
    int64_t integer(const std::string &path) const;
    const std::string &text() const { return text_; }

  private:
    json_object *o_;
    std::string text_;
};

// The client lines of one kind ("event", "fix", "accept", ...), and among them those whose value
// at id_path equals id (all of that kind when id_path is empty).
std::vector<JsonDoc> lines_of_kind(const std::vector<std::string> &lines, const std::string &kind,
                                   const std::string &id_path = "", const std::string &id = "");
// Lines holding every one of these texts: a cheap count for the waits, which run on every new line.
size_t count_with(const std::vector<std::string> &lines, const std::vector<std::string> &parts);
// The texts a client line of an event of this device holds.
std::vector<std::string> event_of(const std::string &id);
std::vector<std::string> fix_of(const std::string &id);
size_t count_kind(const std::vector<std::string> &lines, const std::string &kind,
                  const std::string &id_path = "", const std::string &id = "");

class Host {
  public:
    static constexpr const char *LOCAL_ID = "E2E-HOST";

    explicit Host(std::string dir);
    ~Host();
    // Starts gps-host with these arguments (besides its folders and ports) and waits until it
    // listens. A file gps_config.json written into workdir()/var/platform first is read by the
    // module at its start.
    bool start(const std::vector<std::string> &args,
               std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // A command that the next start runs gps-host through (prlimit with its options, say).
    void set_launcher(std::vector<std::string> launcher) { launcher_ = std::move(launcher); }
    uint16_t link_port() const { return link_port_; }
    std::string link_address() const { return "127.0.0.1:" + std::to_string(link_port_); }
    std::string recorder_endpoint(const std::string &id) const;
    std::string workdir() const { return dir_ + "/work"; }
    std::string dir() const { return dir_; }
    // gps-host ctl ...: its exit status; its standard output in *out.
    int ctl(const std::vector<std::string> &args, std::string *out);
    // A counter of the host's counters by path, e.g. "host.links_closed_overflow".
    int64_t counter(const std::string &path);
    JsonDoc counters();
    int stop(); // SIGTERM; the exit status
    int signal(int sig);
    // A member of the ready file ("metrics", "ctl_socket", ...).
    std::string ready(const std::string &path) const;
    std::string ready_file() const { return ready_; }
    int kill(); // SIGKILL, as a crash would end it; the exit status
    std::string log() const;
    bool running();

  private:
    std::string dir_;
    std::unique_ptr<Process> proc_;
    uint16_t link_port_ = 0;
    std::string ready_;
    std::vector<std::string> launcher_;
};

// A test with a host of its own in a private temporary folder. The host is stopped before the
// folder goes (it stays when the test failed).
class HostTest : public ::testing::Test {
  protected:
    HostTest() : dir_(make_temp_dir()), host_(dir_) {}
    ~HostTest() override
    {
        host_.stop();
        remove_unless_failed(dir_);
    }

    std::string dir_;
    Host host_;
};

// gps-client connected to the host with these arguments.
std::unique_ptr<Process> start_client(const Host &host, const std::vector<std::string> &args,
                                      bool with_stdin = false);
// Waits for the login's answer and, for a GPS login with subscriptions, the command's answer.
bool wait_logged_in(Process &client, size_t answers = 0,
                    std::chrono::milliseconds timeout = std::chrono::seconds(15));

// A free loopback port below the kernel's ephemeral range (32768 and up), for a server that a
// test starts later, so that no connection's own port can take it meanwhile (and a connection
// to it cannot meet itself).
uint16_t pick_port();

// gps-webserver on an ephemeral port; its port once it listens (0 on failure).
std::unique_ptr<Process> start_webserver(uint16_t *port, const std::vector<std::string> &args = {});

} // namespace e2e
