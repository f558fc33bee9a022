// The HTTP client of the upload: one form post at a time through a libcurl multi handle, over a
// connection kept alive across posts.
#include "gps_http_post.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "gps_log.h"

namespace {

const char *const FORM_CONTENT_TYPE = "Content-Type: application/x-www-form-urlencoded; charset=utf-8";

std::size_t curl_write_thunk(char *ptr, std::size_t size, std::size_t nmemb, void *userdata)
{
    return gps_sender_curl_write(ptr, size, nmemb, userdata);
}

} // namespace

std::size_t gps_sender_curl_write(void *, std::size_t size, std::size_t nmemb, void *)
{
    if (size != 0 && nmemb > SIZE_MAX / size) {
        return 0;
    }
    return size * nmemb;
}

gps_http_client::~gps_http_client()
{
    abort();
    if (easy_ != nullptr) {
        curl_easy_cleanup(easy_);
    }
    if (multi_ != nullptr) {
        curl_multi_cleanup(multi_);
    }
    curl_slist_free_all(headers_);
}

bool gps_http_client::init()
{
    multi_ = curl_multi_init();
    easy_ = curl_easy_init();
    headers_ = curl_slist_append(nullptr, FORM_CONTENT_TYPE);
    if (multi_ == nullptr || easy_ == nullptr || headers_ == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "curl_easy_init() == NULL");
        return false;
    }
    return true;
}

bool gps_http_client::start(const char *url, const std::string &body, long total_ms, long connect_ms)
{
    if (busy_ || easy_ == nullptr) {
        return false;
    }
    body_ = body;
    error_[0] = '\0';
    curl_easy_setopt(easy_, CURLOPT_URL, url);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.c_str());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body_.size()));
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, total_ms);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, curl_write_thunk);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, nullptr);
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
