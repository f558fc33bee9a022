// Form posts over connections kept alive across posts, several at a time, driven without
// blocking: the uploader starts posts on its transfers, then waits for the network, its own
// timer or a wake-up from another thread, and collects the outcome of each transfer that ended.
// The connections are libcurl's, kept in one pool for all transfers: a transfer takes an idle
// one to the same server, or opens one.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <string>
#include <vector>

// libcurl's write callback for the answer's body, which nothing reads: every byte is taken (a
// refusal would fail the transfer and post the batch again) and thrown away. 0 only when
// size * nmemb overflows.
std::size_t gps_sender_curl_write(void *ptr, std::size_t size, std::size_t nmemb, void *userdata);

struct gps_post_outcome {
    int transfer;                // which transfer ended
    CURLcode code;               // CURLE_OK when a whole response arrived
    long status;                 // the response's status, 0 without one
    char error[CURL_ERROR_SIZE]; // libcurl's text for a failed transfer
};

class gps_http_client {
  public:
    gps_http_client() = default;
    ~gps_http_client();
    gps_http_client(const gps_http_client &) = delete;
    gps_http_client &operator=(const gps_http_client &) = delete;

    bool init(int transfers);
    int transfers() const { return static_cast<int>(transfers_.size()); }
    // Starts a form post of body to url on a transfer that is not busy; the body is taken.
    // false when it could not start.
    bool start(int index, const char *url, std::string body, long total_ms, long connect_ms);
    bool busy(int index) const { return transfers_[static_cast<std::size_t>(index)].busy; }
    bool any_busy() const;
    // Drives the transfers; appends the outcome of each one that has ended.
    void collect(std::vector<gps_post_outcome> *ended);
    // Waits up to timeout_ms for network activity or a wake-up.
    void wait(int timeout_ms);
    // Ends wait() early; safe on any thread.
    void wake();
    // Ends every transfer under way, without an outcome.
    void abort();

  private:
    struct slot {
        CURL *easy = nullptr;
        std::string body;
        char error[CURL_ERROR_SIZE] = {};
        bool busy = false;
    };
    CURLM *multi_ = nullptr;
    curl_slist *headers_ = nullptr;
    std::vector<slot> transfers_;
};
