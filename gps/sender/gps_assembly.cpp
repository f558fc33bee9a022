#include "gps_assembly.h"

#include <cstring>

static_assert(NVR_HOST_ASSEMBLY_LEN > GPS_SENTENCE_MAX + 3,
              "the assembly buffer holds a sentence, two CRs and a NUL");

namespace {

// Whether c extends a header of which len characters are matched: "$", a talker of two
// upper-case letters (GP, GN, GL, GA, GB, BD, GQ, QZ, GI, IN, ...), then "RMC".
bool header_continues(std::size_t len, char c)
{
    switch (len) {
    case 0:
        return c == '$';
    case 1:
    case 2:
        return c >= 'A' && c <= 'Z';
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

// The CRs (at most two) that end the first len bytes of buf: they may begin the line's end, CR LF
// or CR CR LF, and are not counted until the next byte shows whether they do.
std::size_t trailing_crs(const char *buf, std::size_t len)
{
    std::size_t n = 0;
    while (n < 2 && n < len && buf[len - 1 - n] == '\r') {
        ++n;
    }
    return n;
}

// The length of the host's state text. A record that this code did not leave in a valid state
// (the platform's fresh record may hold anything) starts idle and empty.
std::size_t load_state(nvr_host *host)
{
    const std::size_t len = strnlen(host->assembly, NVR_HOST_ASSEMBLY_LEN);
    if (host->assembling == 1) {
        const bool fits = len <= GPS_SENTENCE_MAX + trailing_crs(host->assembly, len);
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
            // CR LF ends the sentence, and so does CR CR LF, which some receivers send.
            buf[len - trailing_crs(buf, len)] = '\0';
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
        // CRs at the end may begin the line's end: they are not counted yet.
        if (len - trailing_crs(buf, len) > GPS_SENTENCE_MAX) {
            pending = false;
            len = 0;
        }
    }
    buf[len] = '\0';
    host->assembling = pending ? 1 : 0;
}
