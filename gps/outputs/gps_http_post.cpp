// The HTTP client of the upload: form posts through libcurl's multi interface, one easy handle
// per transfer, over connections kept alive across posts.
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
    // Dividing finds an overflow without computing the product; the size test comes first so that
    // a zero size is never a divisor.
    if (size != 0 && nmemb > SIZE_MAX / size) {
        return 0;
    }
    return size * nmemb;
}

gps_http_client::~gps_http_client()
{
    // Busy handles leave the multi handle before either is cleaned up, and the header list goes
    // last because the easy handles point to it. The null checks cover a client whose init failed
    // halfway or never ran.
    abort();
    for (slot &t : transfers_) {
        if (t.easy != nullptr) {
            curl_easy_cleanup(t.easy);
        }
    }
    if (multi_ != nullptr) {
        curl_multi_cleanup(multi_);
    }
    curl_slist_free_all(headers_);
}

bool gps_http_client::init(int transfers)
{
    multi_ = curl_multi_init();
    headers_ = curl_slist_append(nullptr, FORM_CONTENT_TYPE);
    // libcurl is later given pointers into the slots (body text, error buffer), so the vector is
    // sized once here and must not grow while a transfer runs.
    transfers_.resize(static_cast<std::size_t>(transfers > 0 ? transfers : 1));
    bool ok = multi_ != nullptr && headers_ != nullptr;
    for (slot &t : transfers_) {
        t.easy = curl_easy_init();
        ok = ok && t.easy != nullptr;
    }
    if (!ok) {
        GPS_LOG(LOG_LEVEL_FAILURE, "curl_easy_init() == NULL");
        return false;
    }
    // As many kept connections as transfers: each post finds one idle.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(transfers_.size()));
    return true;
}

// index must lie in 0 to transfers() - 1. A busy slot is refused because libcurl may still be
// reading its body.
bool gps_http_client::start(int index, const char *url, std::string body, long total_ms, long connect_ms)
{
    slot &t = transfers_[static_cast<std::size_t>(index)];
    if (t.busy || t.easy == nullptr) {
        return false;
    }
    // CURLOPT_POSTFIELDS keeps the pointer and copies nothing, so the text has to live in the slot
    // until the transfer ends.
    t.body = std::move(body);
    t.error[0] = '\0';
    CURL *easy = t.easy;
    curl_easy_setopt(easy, CURLOPT_URL, url);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t.body.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(t.body.size()));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, total_ms);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, curl_write_thunk);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.error);
    // The slot number itself travels as the pointer value: slot 3 is stored as address 3, and
    // collect() turns it back into an index.
    curl_easy_setopt(easy, CURLOPT_PRIVATE, reinterpret_cast<char *>(static_cast<intptr_t>(index)));
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
        GPS_LOG(LOG_LEVEL_FAILURE, "curl_multi_add_handle() != CURLM_OK");
        return false;
    }
    t.busy = true;
    // The transfer begins at the next collect: libcurl's timer for a handle just added has
    // expired, so the next wait returns at once. A transfer driven here could end here too, and
    // its outcome would wait in libcurl's queue, unseen, until some other event ended a wait.
    return true;
}

bool gps_http_client::any_busy() const
{
    for (const slot &t : transfers_) {
        if (t.busy) {
            return true;
        }
    }
    return false;
}

void gps_http_client::collect(std::vector<gps_post_outcome> *ended)
{
    if (!any_busy()) {
        return;
    }
    int running = 0;
    curl_multi_perform(multi_, &running);
    int queued = 0;
    while (CURLMsg *msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg != CURLMSG_DONE) {
            continue;
        }
        char *priv = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
        const auto index = static_cast<std::size_t>(reinterpret_cast<intptr_t>(priv));
        if (index >= transfers_.size() || transfers_[index].easy != msg->easy_handle) {
            continue;
        }
        slot &t = transfers_[index];
        gps_post_outcome out{};
        out.transfer = static_cast<int>(index);
        out.code = msg->data.result;
        // An HTTP error is not a failed transfer here: a 500 answer arrives with code CURLE_OK and
        // status 500, so a caller has to look at both.
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &out.status);
        std::snprintf(out.error, sizeof out.error, "%s",
                      t.error[0] != '\0' ? t.error : curl_easy_strerror(out.code));
        // The message is invalid once its handle is removed, so the result is copied out before
        // this. Removal is also what lets start() add the handle again.
        curl_multi_remove_handle(multi_, t.easy);
        t.busy = false;
        ended->push_back(out);
    }
}

void gps_http_client::wait(int timeout_ms)
{
    if (multi_ != nullptr) {
        // A wake-up sent just before this call is not lost: libcurl remembers it and the poll
        // returns at once.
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
    for (slot &t : transfers_) {
        // Only busy slots are attached to the multi handle, so this does nothing before init or
        // when idle.
        if (t.busy) {
            curl_multi_remove_handle(multi_, t.easy);
            t.busy = false;
        }
    }
}
