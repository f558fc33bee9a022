// The reply {"ret":r} of the module's commands.
#include "gps_ret_reply.h"

#include <charconv>
#include <cstring>

#include "gps_log.h"

int32_t gps_write_ret_reply(char *buf, int32_t size, int r)
{
    if (buf == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "buf == NULL");
        return 0;
    }
    // The prefix is 7 characters and an int at most 11, so with "}" and the NUL 20 bytes suffice
    // and to_chars cannot run out of room. For r = -1, len is 10 and 11 is returned.
    char text[32] = "{\"ret\":";
    std::to_chars_result end = std::to_chars(text + 7, text + sizeof text - 2, r);
    *end.ptr++ = '}';
    *end.ptr = '\0';
    const auto len = static_cast<int32_t>(end.ptr - text);
    if (size <= len) {
        if (size > 0) {
            buf[0] = '\0';
        }
        return 0;
    }
    std::memcpy(buf, text, static_cast<std::size_t>(len) + 1);
    return len + 1;
}

