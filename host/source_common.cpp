// Helpers every source shares: line ends and the sentence times a replay is paced by.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host_log.h"
#include "source.h"

namespace gps_host {

// Decides from the settings whether a source may start, evens out line ends on the way to a
// recorder, and reads the time of day out of NMEA lines. The start check and the time parser keep
// nothing between calls. CrlfNormaliser does: prev_cr_ carries over from one chunk to the next, so
// one object has to serve one stream, with reset() called when that stream begins anew.
bool source_can_start(const RecorderSettings &rec, std::string *error)
{
    if (error == nullptr) {
        HOST_LOG(LOG_LEVEL_FAILURE, "error == NULL");
        return false;
    }
    const SourceSettings &s = rec.source;
    if (s.type == SourceType::file && !s.wait) {
        std::FILE *probe = std::fopen(s.path.c_str(), "rb");
        if (probe == nullptr) {
            *error = "recorder " + rec.id + ": cannot open " + s.path + ": " + std::strerror(errno) +
                     " (add wait=1 to the source to wait for it)";
            return false;
        }
        std::fclose(probe);
    }
    if (s.type == SourceType::tcp_listen) {
        std::error_code ec;
        // Takes numeric addresses only and resolves no names, so "localhost" is refused here.
        asio::ip::make_address(s.host, ec);
        if (ec) {
            *error = "recorder " + rec.id + ": invalid listen address " + s.host;
            return false;
        }
    }
    return true;
}

void CrlfNormaliser::append(std::string &out, const char *data, size_t len)
{
    if (data == nullptr) {
        HOST_LOG(LOG_LEVEL_FAILURE, "data == NULL");
        return;
    }
    if (!enabled_) {
        out.append(data, len);
        return;
    }
    for (size_t i = 0; i < len; ++i) {
        char c = data[i];
        // Since prev_cr_ outlives the call, a chunk "A\r" followed by a chunk "\n" gains no second
        // CR, while "A\nB" becomes "A\r\nB".
        if (c == '\n' && !prev_cr_) {
            out.push_back('\r');
        }
        out.push_back(c);
        prev_cr_ = c == '\r';
    }
}

void CrlfNormaliser::feed(Recorder &rec, const char *data, size_t len)
{
    out_.clear();
    append(out_, data, len);
    rec.feed(out_.data(), out_.size());
}

namespace {
bool digits(const char *p, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9') {
            return false;
        }
    }
    return true;
}

// Checks nothing itself, so digits() has to pass on the same bytes first.
int two(const char *p)
{
    return (p[0] - '0') * 10 + (p[1] - '0');
}
} // namespace

bool nmea_time_of_day(const char *line, size_t len, double *seconds)
{
    if (line == nullptr || seconds == nullptr) {
        HOST_LOG(LOG_LEVEL_FAILURE, "line == NULL || seconds == NULL");
        return false;
    }
    // "$TTSSS," where TT is the talker and SSS the sentence type.
    if (len < 7 || line[0] != '$' || line[1] == 'P' || line[6] != ',') {
        return false;
    }
    const char *type = line + 3;
    int field;
    if (std::memcmp(type, "RMC", 3) == 0 || std::memcmp(type, "GGA", 3) == 0 ||
        std::memcmp(type, "GNS", 3) == 0 || std::memcmp(type, "GST", 3) == 0 ||
        std::memcmp(type, "GBS", 3) == 0 || std::memcmp(type, "ZDA", 3) == 0) {
        field = 1;
    } else if (std::memcmp(type, "GLL", 3) == 0) {
        field = 5;
    } else {
        return false;
    }
    // Starts on the comma after the type, so each pass steps past one comma: one for RMC's time,
    // five for GLL's, which follows latitude, N/S, longitude and E/W.
    const char *p = line + 6;
    const char *end = line + len;
    for (int f = 0; f < field; ++f) {
        p = static_cast<const char *>(std::memchr(p, ',', static_cast<size_t>(end - p)));
        if (p == nullptr) {
            return false;
        }
        ++p;
    }
    if (end - p < 6 || !digits(p, 6)) {
        return false;
    }
    int h = two(p), m = two(p + 2), s = two(p + 4);
    // Second 60 is let through for a leap second.
    if (h > 23 || m > 59 || s > 60) {
        return false;
    }
    double frac = 0.0;
    // For "123519.50" the whole part is 43200 + 2100 + 19 and the loop adds 5 * 0.1, which gives
    // 45319.5.
    if (end - p > 7 && p[6] == '.') {
        double scale = 0.1;
        for (const char *q = p + 7; q < end && *q >= '0' && *q <= '9' && scale > 1e-7; ++q, scale /= 10) {
            frac += (*q - '0') * scale;
        }
    }
    *seconds = h * 3600.0 + m * 60.0 + s + frac;
    return true;
}

} // namespace gps_host
