#include "gps_assembly.h"

#include <cstring>

static_assert(NVR_HOST_ASSEMBLY_LEN > GPS_SENTENCE_MAX + 2,
              "the assembly buffer holds a sentence, a CR and a NUL");

namespace {

// Whether c extends a header of which len characters are matched ("$G", then "P" or "N", "RMC").
bool header_continues(std::size_t len, char c)
{
    switch (len) {
    case 0:
        return c == '$';
    case 1:
        return c == 'G';
    case 2:
        return c == 'P' || c == 'N';
    case 3:
        return c == 'R';
    case 4:
        return c == 'M';
    case 5:
        return c == 'C';
    default:
        return false;
    }
}

bool is_header_prefix(const char *text, std::size_t len)
{
    for (std::size_t i = 0; i < len; ++i) {
        if (!header_continues(i, text[i])) {
            return false;
        }
    }
    return true;
}

// The length of the host's state text. A record that this code did not leave in a valid state
// (the platform's fresh record may hold anything) starts idle and empty.
std::size_t load_state(nvr_host *host)
{
    const std::size_t len = strnlen(host->assembly, NVR_HOST_ASSEMBLY_LEN);
    if (host->assembling == 1) {
        const bool fits =
            len <= GPS_SENTENCE_MAX || (len == GPS_SENTENCE_MAX + 1 && host->assembly[len - 1] == '\r');
        if (len >= GPS_HEADER_LEN && fits && is_header_prefix(host->assembly, GPS_HEADER_LEN)) {
            return len;
        }
    } else if (host->assembling == 0 && len < GPS_HEADER_LEN && is_header_prefix(host->assembly, len)) {
        return len;
    }
    host->assembling = 0;
    host->assembly[0] = '\0';
    return 0;
}

} // namespace

void gps_assemble(nvr_host *host, const char *bytes, std::size_t size, gps_sentence_sink sink, void *ctx)
{
    if (host == nullptr || (bytes == nullptr && size > 0)) {
        return;
    }
    char *buf = host->assembly;
    std::size_t len = load_state(host);
    bool pending = host->assembling == 1;
    const char *p = bytes;
    const char *const end = bytes + size;

    while (p < end) {
        if (!pending) {
            if (len == 0) {
                // Nothing matched yet: skip to the next "$" at once.
                const void *dollar = std::memchr(p, '$', static_cast<std::size_t>(end - p));
                if (dollar == nullptr) {
                    break;
                }
                p = static_cast<const char *>(dollar) + 1;
                buf[0] = '$';
                len = 1;
                continue;
            }
            const char c = *p++;
            if (header_continues(len, c)) {
                buf[len++] = c;
                pending = len == GPS_HEADER_LEN;
            } else {
                len = c == '$' ? 1 : 0; // buf[0] is still '$'
            }
            continue;
        }

        const char c = *p++;
        if (c == '\n' && buf[len - 1] == '\r') {
            buf[len - 1] = '\0';
            host->assembling = 0;
            if (sink != nullptr) {
                sink(host, ctx);
            }
            pending = false;
            len = 0;
            continue;
        }
        if (c == '$' || c == '!' || c == '\0') {
            // Reserved characters never stand inside a sentence: this one was cut short.
            pending = false;
            len = 0;
            if (c == '$') {
                buf[0] = '$';
                len = 1;
            }
            continue;
        }
        buf[len++] = c;
        // A CR at the end may be the first half of the CR LF: it is not counted yet.
        if (len - (c == '\r' ? 1 : 0) > GPS_SENTENCE_MAX) {
            pending = false;
            len = 0;
        }
    }
    buf[len] = '\0';
    host->assembling = pending ? 1 : 0;
}
