// The part of the TCP client sources (an NMEA server, gpsd) they share: connect, read, and on
// an end or a failure close and connect again after a back-off delay. All on the recorder's
// strand.
#pragma once

#include <string>
#include <vector>

#include "source.h"

namespace gps_host {

class StreamClientSource : public Source {
  public:
    bool start(std::string *error) override;
    void stop() override;

  protected:
    StreamClientSource(Recorder &rec, const SourceSettings &s, const char *what);
    // A connection is up (the gpsd source asks for its data here).
    virtual void on_connected() {}
    // Bytes read; the default passes them on with CR LF line ends.
    virtual void on_data(const char *data, size_t len);
    void write(std::string text);
    void pass_on(const char *data, size_t len);

    Recorder &rec_;
    SourceSettings s_;
    const char *what_;

  private:
    void connect();
    void read(unsigned gen);
    void failed(const std::string &why);

    asio::ip::tcp::resolver resolver_;
    asio::ip::tcp::socket socket_;
    asio::steady_timer timer_;
    Backoff backoff_;
    CrlfNormaliser crlf_;
    std::vector<char> buf_;
    std::string pending_write_;
    unsigned gen_ = 0;
    bool stopped_ = false;
    bool connected_ = false;
    bool got_data_ = false;
};

} // namespace gps_host
