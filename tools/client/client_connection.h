// A blocking connection to a host's link: connect, log in, send commands, read whole packages.
// Shared by gps-client and gps-map; the requests themselves come from client_wire.h.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "client_wire.h"
#include "package_json.h"

namespace gps_client {

// "gps", "platform" or "device" to its login kind; 0 for anything else.
uint16_t login_kind(const std::string &name);

// "A,B,,C" to {"A","B","C"}.
std::vector<std::string> split_ids(const std::string &s);

class ClientConnection {
  public:
    ClientConnection() : sock_(io_) {}
    ClientConnection(const ClientConnection &) = delete;
    ClientConnection &operator=(const ClientConnection &) = delete;

    // Tries every address of host:port until one connects or timeout_s has passed.
    bool connect(const std::string &host, const std::string &port, double timeout_s, int rcvbuf,
                 std::string *error);

    // Sends are serialised: a reader thread and a command thread may both send. An empty request
    // (one that did not fit a package) is not sent: false.
    bool send(const std::vector<uint8_t> &bytes);
    bool send_login(const std::string &id, uint16_t kind) { return send(login_request(id, kind)); }
    bool send_send_request() { return send(send_request()); } // the answer to the login accept
    bool send_command(const std::string &json) { return send(command_request(json, ++serial_)); }
    bool send_ids(const char *cmd, const std::vector<std::string> &ids) // subscribe / unsubscribe
    {
        return send_command(ids_command(cmd, ids));
    }

    enum class End { stopped, closed, broken };
    // Reads and frames packages, calling on_package for each whole one until it returns false
    // (stopped), the host closes or the read fails (closed, *reason says why), or a package head
    // is invalid (broken).
    End read_packages(const std::function<bool(const Described &)> &on_package, std::string *reason);
    // The same with each package's bytes as they came (one whole package, not aligned): for a
    // reader that decodes only what it needs.
    End read_frames(const std::function<bool(const uint8_t *bytes, size_t len)> &on_frame, std::string *reason);

    // One read of what has come (up to len bytes): the count, or 0 when the host closed or the
    // read failed (*reason says which).
    size_t read_some(uint8_t *buf, size_t len, std::string *reason);

    // Ends the connection; a read_packages in progress returns closed.
    void shutdown();

  private:
    asio::io_context io_;
    asio::ip::tcp::socket sock_;
    std::mutex send_mu_;
    std::atomic<uint32_t> serial_{0};
};

} // namespace gps_client
