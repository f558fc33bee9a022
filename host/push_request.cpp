/*
 * Passes commands as JSON whose numbers are raw addresses of the command, the reply buffer and the
 * reply size, so an answer comes back through the caller's memory. One route builds the request
 * around a caller's PushReply, which is decoded separately once filled; the other formats,
 * delivers and decodes in a single call.
 */
#include "push_request.h"

#include <json-c/json.h>

#include <cstdint>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "host_log.h"
#include "ms_host.h"

namespace gps_host {

namespace {
long long address_of(const void *p)
{
    return static_cast<long long>(reinterpret_cast<intptr_t>(p));
}
} // namespace

// The result holds addresses, not copies, so cmd, host and reply must outlive every use of the
// string.
std::string build_push_request(const char *cmd, size_t cmd_size, const nvr_host *host, PushReply *reply)
{
    if (cmd == nullptr) {
        HOST_LOG(LOG_LEVEL_FAILURE, "cmd == NULL");
        return std::string();
    }
    if (reply == nullptr) {
        HOST_LOG(LOG_LEVEL_FAILURE, "reply == NULL");
        return std::string();
    }
    char text[384];
    int n;
    // Without a host the hostaddr key is left out rather than sent as 0.
    if (host != nullptr) {
        n = std::snprintf(
            text, sizeof(text),
            "{\"cmd\":%lld,\"cmd_size\":%zu,\"hostaddr\":%lld,\"ret\":%lld,\"ret_buf_size\":%zu,"
            "\"ret_size\":%lld}",
            address_of(cmd), cmd_size, address_of(host), address_of(reply->text), sizeof(reply->text),
            address_of(&reply->size));
    } else {
        n = std::snprintf(
            text, sizeof(text),
            "{\"cmd\":%lld,\"cmd_size\":%zu,\"ret\":%lld,\"ret_buf_size\":%zu,\"ret_size\":%lld}",
            address_of(cmd), cmd_size, address_of(reply->text), sizeof(reply->text),
            address_of(&reply->size));
    }
    return std::string(text, n > 0 ? static_cast<size_t>(n) : 0);
}

// Text ends at the first NUL or at size, whichever comes first: size 10 over "ok" plus a NUL gives
// "ok".
std::string reply_text(const PushReply &reply)
{
    if (reply.size <= 0 || static_cast<size_t>(reply.size) > sizeof(reply.text)) {
        return std::string();
    }
    return std::string(reply.text, strnlen(reply.text, static_cast<size_t>(reply.size)));
}

std::string push_settings_command(const std::string &command, size_t reply_capacity)
{
    // At least one byte, so data() points at real storage even for zero capacity.
    std::vector<char> reply(reply_capacity > 0 ? reply_capacity : 1, '\0');
    // Stays 0 if delivery writes no size, which yields an empty result below.
    int32_t size = 0;
    char text[256];
    int n =
        std::snprintf(text, sizeof(text),
                      "{\"cmd\":%lld,\"cmd_size\":%zu,\"ret\":%lld,\"ret_buf_size\":%zu,\"ret_size\":%lld}",
                      address_of(command.c_str()), command.size(), address_of(reply.data()), reply.size(),
                      address_of(&size));
    // snprintf returns the untruncated length, so 256 or more means the JSON was cut off.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(text)) {
        HOST_LOG(LOG_LEVEL_FAILURE, "n <= 0 || n >= sizeof(text)");
        return std::string();
    }
    ms_deliver_push(text);
    if (size <= 0 || static_cast<size_t>(size) > reply.size()) {
        return std::string();
    }
    return std::string(reply.data(), strnlen(reply.data(), static_cast<size_t>(size)));
}

} // namespace gps_host
