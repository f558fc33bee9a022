// One HTTP POST at a time over a connection kept alive across posts, driven without blocking:
// the uploader starts a post, then waits for the network, its own timer or a wake-up from
// another thread, and collects the outcome when the transfer has ended.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <string>


// libcurl's write callback for the answer's body, which nothing reads: every byte is taken (a
// refusal would fail the transfer and post the batch again) and thrown away. 0 only when
// size * nmemb overflows.
std::size_t gps_sender_curl_write(void *ptr, std::size_t size, std::size_t nmemb, void *userdata);

struct gps_post_outcome {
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

    bool init();
    // Starts a form post of body to url; the body is copied. false when it could not start.
    bool start(const char *url, const std::string &body, long total_ms, long connect_ms);
    bool busy() const { return busy_; }
    // Drives the transfer; true once it has ended, with its outcome.
    bool collect(gps_post_outcome *out);
    // Waits up to timeout_ms for network activity or a wake-up.
    void wait(int timeout_ms);
    // Ends wait() early; safe on any thread.
    void wake();
    // Ends the transfer under way, if any, without an outcome.
    void abort();

  private:
    CURLM *multi_ = nullptr;
    CURL *easy_ = nullptr;
    curl_slist *headers_ = nullptr;
    std::string body_;
    char error_[CURL_ERROR_SIZE] = {};
    bool busy_ = false;
};
