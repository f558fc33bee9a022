// A source of a recorder's receiver output. Every source runs its I/O on the recorder's strand
// and hands what it reads to Recorder::feed; one that ends or fails logs it and tries again
// after a back-off delay (a file replayed once simply finishes).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "net_util.h"
#include "recorder.h"

namespace gps_host {

class Source : public std::enable_shared_from_this<Source> {
  public:
    virtual ~Source() = default;
    // Strand only.
    virtual bool start(std::string *error) = 0;
    virtual void stop() = 0;
    // What a listening source is bound to ("127.0.0.1:PORT"), else empty. Any thread.
    virtual std::string endpoint() const { return std::string(); }
};

// What keeps a recorder's source from starting at all: a file missing (unless the source waits
// for it), a listen address that is not an address. Checked by the sources' start and, before the
// module starts, by the host, so that a host that cannot start writes nothing.
bool source_can_start(const RecorderSettings &rec, std::string *error);

std::shared_ptr<Source> make_file_source(Recorder &rec, const SourceSettings &s);
std::shared_ptr<Source> make_tcp_listen_source(Recorder &rec, const SourceSettings &s);
std::shared_ptr<Source> make_tcp_connect_source(Recorder &rec, const SourceSettings &s);
std::shared_ptr<Source> make_serial_source(Recorder &rec, const SourceSettings &s);
std::shared_ptr<Source> make_gpsd_source(Recorder &rec, const SourceSettings &s);

// Turns line ends that are LF alone into CR LF, across calls.
class CrlfNormaliser {
  public:
    explicit CrlfNormaliser(bool enabled) : enabled_(enabled) {}
    void append(std::string &out, const char *data, size_t len);
    // Hands data to the recorder with its line ends normalised. Strand only.
    void feed(Recorder &rec, const char *data, size_t len);
    void reset() { prev_cr_ = false; }

  private:
    bool enabled_;
    bool prev_cr_ = false;
    std::string out_;
};

// The UTC time of day, in seconds, of an NMEA sentence that carries one (RMC, GGA, GNS, GLL,
// ZDA, GST, GBS); false for any other line.
bool nmea_time_of_day(const char *line, size_t len, double *seconds);

} // namespace gps_host
