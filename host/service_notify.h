// The host's word to systemd (Type=notify, sd_notify): ready once everything listens, a status
// line, reloading and ready again around a reload, stopping; and the watchdog's keep-alive when
// the unit asks for one. Outside systemd (no NOTIFY_SOCKET) every call does nothing. Main thread.
#pragma once

#include <chrono>
#include <string>

namespace gps_host {

class ServiceNotifier {
  public:
    ServiceNotifier();

    void ready(const std::string &status);
    // The status line, sent only when it changed.
    void status(const std::string &status);
    void reloading();
    void stopping();
    // How often the watchdog wants to hear from the host (half its timeout), 0 when it is off.
    std::chrono::microseconds watchdog_interval() const { return watchdog_interval_; }
    void watchdog();

  private:
    void send(const std::string &message);

    std::string status_;
    std::chrono::microseconds watchdog_interval_{0};
};

} // namespace gps_host
