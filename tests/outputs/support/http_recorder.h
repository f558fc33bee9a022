// A real HTTP server on 127.0.0.1 (an ephemeral port) that records every request it receives,
// for the upload tests. It answers POSTs on any path in one of a few ways.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace gps_test {

struct RecordedRequest {
    std::string method;
    std::string path;
    std::multimap<std::string, std::string> headers; // names as sent
    std::string body;                                // the raw body
    std::map<std::string, std::string> form;         // the body decoded by the server's form parser
    int remote_port = 0;                             // the client's end of the connection
    bool refused = false;                            // answered 503 by refuse_while

    // The value of the first header whose name matches case-insensitively, or "".
    std::string header(const std::string &name) const;
};

class HttpRecorder {
  public:
    enum class Reply {
        ok,         // 200 with a short body
        status_500, // 500 Internal Server Error
        status_400, // 400 Bad Request
        silent,     // reads the request, then never answers until the recorder stops
        large_body, // 200 with a body of 3 x 10240 bytes
    };

    explicit HttpRecorder(Reply reply = Reply::ok);
    ~HttpRecorder(); // stops the server and waits for its thread
    HttpRecorder(const HttpRecorder &) = delete;
    HttpRecorder &operator=(const HttpRecorder &) = delete;

    int port() const;
    // "http://127.0.0.1:<port>/GPS/jsp/", the base URL the module forms its upload URL from.
    std::string base_url() const;

    // Requests for which pred is true are answered 503 (and recorded as refused) until it is
    // cleared with an empty function.
    void refuse_while(std::function<bool(const RecordedRequest &)> pred);

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;

    static constexpr std::size_t LARGE_BODY_LEN = 3 * 10240;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A loopback port that refuses connections while this lives. Its socket stays bound and never
// listens: a port that was only bound and closed again could be handed to another socket (a
// server of a test running beside) before the test is done with it.
class ClosedPort {
  public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort &) = delete;
    ClosedPort &operator=(const ClosedPort &) = delete;

    int port() const { return port_; }

  private:
    std::uintptr_t socket_; // the OS's socket handle
    int port_ = 0;
};

} // namespace gps_test
