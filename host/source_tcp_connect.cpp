// A connection to an NMEA server (a receiver or multiplexer that serves its raw stream over TCP).
#include "stream_client_source.h"

namespace gps_host {
namespace {

class TcpConnectSource final : public StreamClientSource {
  public:
    TcpConnectSource(Recorder &rec, const SourceSettings &s) : StreamClientSource(rec, s, "NMEA server") {}
};

} // namespace

std::shared_ptr<Source> make_tcp_connect_source(Recorder &rec, const SourceSettings &s)
{
    return std::make_shared<TcpConnectSource>(rec, s);
}

} // namespace gps_host
