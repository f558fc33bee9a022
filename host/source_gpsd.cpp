// gpsd as a source: a client of its JSON protocol that asks for the receivers' raw NMEA
// (?WATCH={"enable":true,"raw":1}, or "nmea":true). gpsd's own reports are JSON objects, one
// per line, starting with '{'; they are not receiver output and are never passed on (an ERROR
// report is logged). Every other line is the receiver's.
#include <json-c/json.h>

#include <cstring>

#include "host_log.h"
#include "stream_client_source.h"

namespace gps_host {
namespace {

// Speaks gpsd's client protocol on top of StreamClientSource, which calls in when a connection is
// up and when bytes arrive. on_connected() clears what the last connection left and sends the
// WATCH request. on_data() then sorts the stream line by line: a line's first byte decides whether
// it is gathered in report_ for report_done() or goes to pass_on(). Chunks may break anywhere, so
// at_line_start_ and in_report_ remember the position between calls.
constexpr size_t MAX_REPORT = 65536; // longer reports are dropped unread

class GpsdSource final : public StreamClientSource {
  public:
    GpsdSource(Recorder &rec, const SourceSettings &s) : StreamClientSource(rec, s, "gpsd") {}

  private:
    void on_connected() override
    {
        // The previous connection may have ended in the middle of a line, and its remains must not
        // colour the first line of this one.
        at_line_start_ = true;
        in_report_ = false;
        report_.clear();
        json_object *w = json_object_new_object();
        // Adding a value hands its ownership to w, so the single json_object_put() below releases
        // them all.
        json_object_object_add(w, "enable", json_object_new_boolean(1));
        if (s_.gpsd_nmea) {
            json_object_object_add(w, "nmea", json_object_new_boolean(1));
        } else {
            json_object_object_add(w, "raw", json_object_new_int(1));
        }
        if (!s_.gpsd_device.empty()) {
            json_object_object_add(w, "device", json_object_new_string(s_.gpsd_device.c_str()));
        }
        // With a device set this sends ?WATCH={"enable":true,"raw":1,"device":"/dev/ttyUSB0"}; the
        // no-escape flag keeps the slashes plain. The text belongs to w, which is why w is
        // released only after the write.
        write(std::string("?WATCH=") +
              json_object_to_json_string_ext(w, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE) +
              "\n");
        json_object_put(w);
    }

    void on_data(const char *data, size_t len) override
    {
        size_t i = 0;
        while (i < len) {
            if (at_line_start_) {
                in_report_ = data[i] == '{';
                at_line_start_ = false;
            }
            const char *lf = static_cast<const char *>(std::memchr(data + i, '\n', len - i));
            // One past the LF, or the end of the chunk when the line goes on in the next one.
            size_t end = lf != nullptr ? static_cast<size_t>(lf - data) + 1 : len;
            if (in_report_) {
                // Bounds what a report without an LF can make report_ hold. The LF still leads to
                // report_done(), which clears the state for the next line.
                if (report_.size() + (end - i) <= MAX_REPORT) {
                    report_.append(data + i, end - i);
                }
                if (lf != nullptr) {
                    report_done();
                }
            } else {
                // Passed on piece by piece without waiting for the LF, so receiver lines have no
                // length limit here.
                pass_on(data + i, end - i);
            }
            if (lf != nullptr) {
                at_line_start_ = true;
            }
            i = end;
        }
    }

    void report_done()
    {
        // Yields null for text that does not parse; cls then stays null and nothing is logged.
        json_object *o = json_tokener_parse(report_.c_str());
        const char *cls = nullptr;
        json_object *v = nullptr;
        if (o != nullptr && json_object_object_get_ex(o, "class", &v)) {
            cls = json_object_get_string(v);
        }
        if (cls != nullptr && std::strcmp(cls, "ERROR") == 0) {
            json_object *msg = nullptr;
            json_object_object_get_ex(o, "message", &msg);
            HOST_LOG(LOG_LEVEL_FAILURE, "recorder %s: gpsd reports an error: %s", rec_.id().c_str(),
                     msg != nullptr ? json_object_get_string(msg) : "?");
        } else if (cls != nullptr && std::strcmp(cls, "VERSION") == 0) {
            json_object *rel = nullptr;
            json_object_object_get_ex(o, "release", &rel);
            HOST_LOG(LOG_LEVEL_PROGRESS, "recorder %s: gpsd %s", rec_.id().c_str(),
                     rel != nullptr ? json_object_get_string(rel) : "?");
        }
        // Last use of o: cls and the logged strings point into it. Releasing null is allowed.
        json_object_put(o);
        report_.clear();
        in_report_ = false;
    }

    bool at_line_start_ = true;
    bool in_report_ = false;
    std::string report_;
};

} // namespace

std::shared_ptr<Source> make_gpsd_source(Recorder &rec, const SourceSettings &s)
{
    return std::make_shared<GpsdSource>(rec, s);
}

} // namespace gps_host
