/*
 * Builds the state messages for systemd and sends them through one function that logs a failure
 * and goes on; the last status text is remembered to suppress repeats.
 */
#include "service_notify.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstring>
#include <ctime>

#include "host_log.h"

namespace gps_host {

ServiceNotifier::ServiceNotifier()
{
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
        // Half the timeout leaves room for a late call: 30 seconds arrive as 30000000 and give an
        // interval of 15 seconds.
        watchdog_interval_ = std::chrono::microseconds(usec / 2);
    }
}

void ServiceNotifier::send(const std::string &message)
{
    int rc = sd_notify(0, message.c_str());
    if (rc < 0) {
        // Logs only the first line; without a newline, npos becomes -1, a negative precision, and
        // the whole message is printed.
        HOST_LOG(LOG_LEVEL_FAILURE, "sd_notify %.*s: %s", static_cast<int>(message.find('\n')),
                 message.c_str(), std::strerror(-rc));
    }
}

void ServiceNotifier::ready(const std::string &status)
{
    status_ = status;
    send("READY=1\nSTATUS=" + status);
}

void ServiceNotifier::status(const std::string &status)
{
    if (status != status_) {
        status_ = status;
        send("STATUS=" + status);
    }
}

void ServiceNotifier::reloading()
{
    // MONOTONIC_USEC lets a Type=notify-reload unit of a later systemd tell this reload apart.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t usec = static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
    send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
}

void ServiceNotifier::stopping()
{
    send("STOPPING=1");
}

void ServiceNotifier::watchdog()
{
    send("WATCHDOG=1");
}

} // namespace gps_host
