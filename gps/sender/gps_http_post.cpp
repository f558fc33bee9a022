/*
 * Runs one form POST at a time on a curl easy handle driven through a multi handle, so the calling
 * thread is not held for the whole transfer. After init() succeeds, start() sends a request and
 * the caller repeats wait() and collect() until collect() fills the outcome; abort() gives up
 * early. busy_ is true while the easy handle is attached to the multi handle. Both handles are
 * kept between requests, which lets curl reuse a connection.
 */
#include "gps_http_post.h"

#include <cstdlib>
#include <cstring>

#include "gps_log.h"

namespace {

const char *const FORM_CONTENT_TYPE = "Content-Type: application/x-www-form-urlencoded; charset=utf-8";

std::size_t curl_write_thunk(char *ptr, std::size_t size, std::size_t nmemb, void *userdata)
{
    return gps_sender_curl_write(ptr, size, nmemb, userdata);
}

} // namespace

gps_http_client::~gps_http_client()
{
    // The easy handle must leave the multi handle before either is cleaned up; the null checks
    // below cover an init() that failed halfway.
    abort();
    if (easy_ != nullptr) {
        curl_easy_cleanup(easy_);
    }
    if (multi_ != nullptr) {
        curl_multi_cleanup(multi_);
    }
    curl_slist_free_all(headers_);
    std::free(response_.data);
}

bool gps_http_client::init()
{
    multi_ = curl_multi_init();
    easy_ = curl_easy_init();
    headers_ = curl_slist_append(nullptr, FORM_CONTENT_TYPE);
    response_.data = static_cast<char *>(std::malloc(GPS_UPLOAD_RESPONSE_INITIAL));
    if (multi_ == nullptr || easy_ == nullptr || headers_ == nullptr || response_.data == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "curl_easy_init() == NULL");
        return false;
    }
    response_.size = GPS_UPLOAD_RESPONSE_INITIAL;
    return true;
}

bool gps_http_client::start(const char *url, const std::string &body, gps_upload_timeouts timeouts)
{
    if (busy_ || easy_ == nullptr) {
        return false;
    }
    // curl keeps only a pointer to the POSTFIELDS data, so the body is copied into a member that
    // outlives the transfer.
    body_ = body;
    response_.len = 0;
    response_.data[0] = '\0';
    error_[0] = '\0';
    curl_easy_setopt(easy_, CURLOPT_URL, url);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.c_str());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body_.size()));
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, timeouts.total_ms);
    // Keeps curl from using signals for its timeouts, which would disturb a multi-threaded
    // process.
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, timeouts.connect_ms);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, curl_write_thunk);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &response_);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_);
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
        GPS_LOG(LOG_LEVEL_FAILURE, "curl_multi_add_handle() != CURLM_OK");
        return false;
    }
    busy_ = true;
    // Connect (or reuse the kept connection) and send now rather than after the next wait.
    int running = 0;
    curl_multi_perform(multi_, &running);
    return true;
}

bool gps_http_client::collect(gps_post_outcome *out)
{
    if (!busy_) {
        return false;
    }
    int running = 0;
    curl_multi_perform(multi_, &running);
    int queued = 0;
    while (CURLMsg *msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg != CURLMSG_DONE || msg->easy_handle != easy_) {
            continue;
        }
        // The result is read before the handle is removed, because removal invalidates what msg
        // points to.
        out->code = msg->data.result;
        out->status = 0;
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &out->status);
        std::snprintf(out->error, sizeof out->error, "%s",
                      error_[0] != '\0' ? error_ : curl_easy_strerror(out->code));
        curl_multi_remove_handle(multi_, easy_);
        busy_ = false;
        return true;
    }
    return false;
}

void gps_http_client::wait(int timeout_ms)
{
    if (multi_ != nullptr) {
        curl_multi_poll(multi_, nullptr, 0, timeout_ms, nullptr);
    }
}

// Ends a wait() in progress on another thread; with none in progress, the next one returns at
// once.
void gps_http_client::wake()
{
    if (multi_ != nullptr) {
        curl_multi_wakeup(multi_);
    }
}

void gps_http_client::abort()
{
    if (busy_) {
        curl_multi_remove_handle(multi_, easy_);
        busy_ = false;
    }
}
