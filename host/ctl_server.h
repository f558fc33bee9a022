// The operator's control socket: a Unix stream socket in a private folder (mode 0700, the
// socket 0600), and a peer-credential check on every connection, so that only the host's own
// user and root can send commands. With a group, the folder is 0750 and the socket 0660 of that
// group, and its members are admitted too. One request per connection: a JSON object on one line, answered
// with one JSON line.
//
//   {"cmd":"gps_info","param":{...}}     pushed to the module as {"cmd":"gps_info","param":{...}}
//   {"cmd":"update_gps_config"}          and the two other settings commands, pushed as they are
//   {"cmd":"update_config"}
//   {"cmd":"get_update_config_status"}
//   {"cmd":"counters"}, {"cmd":"status"} answered by the host
//
// Answers: {"ok":true,"reply":"<the module's reply text>"} ("reply" absent when the module wrote
// none), {"ok":true,"counters":{...}}, {"ok":true,"status":{...}} or {"ok":false,"error":"..."}.
#pragma once

#include <sys/socket.h>

#include <asio.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "counters.h"

namespace gps_host {

class CtlServer {
  public:
    using StatusFn = std::function<json_object *()>; // a new object, the caller releases it

    CtlServer(asio::io_context &io, std::string path, CounterRegistry &counters, StatusFn status,
              std::string group = std::string());
    ~CtlServer();
    CtlServer(const CtlServer &) = delete;
    CtlServer &operator=(const CtlServer &) = delete;

    bool start(std::string *error);
    void stop();
    const std::string &path() const { return path_; }

  private:
    class Session;
    void do_accept();
    bool admitted(int fd, const struct ucred &cred) const;
    std::string handle(const std::string &request); // on the strand

    asio::io_context &io_;
    std::string path_;
    std::string group_;
    unsigned group_id_ = 0; // valid when group_ is set
    // The module's counters (its "get_gps_stats" reply, less "ret"), or null when it has none.
    static json_object *module_stats();
    CounterRegistry &counters_;
    StatusFn status_;
    asio::strand<asio::io_context::executor_type> strand_;
    asio::local::stream_protocol::acceptor acceptor_;
    bool started_ = false;
    bool stopped_ = false;
};

// Makes sure the socket's folder exists and is private to this user (creating it with mode
// 0700 when missing). False with a reason when it exists but others could reach into it. With
// group set, the folder may (and when created, does) let that group in, read and search only.
bool ensure_private_dir(const std::string &dir, std::string *error, const unsigned *group = nullptr);

// The command's text for the log: the "url" of its param with the "user:password@" part of the
// authority left out, everything else as it is.
std::string command_log_text(json_object *command);

} // namespace gps_host
