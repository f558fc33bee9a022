// Waiting in a test for what another thread or process does.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace gps_test {

// Whether pred holds within timeout, looked at every step (and once more at the deadline). A
// step longer than the default suits a pred that asks another process.
inline bool wait_until(const std::function<bool()> &pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5),
                       std::chrono::milliseconds step = std::chrono::milliseconds(2))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return pred();
        }
        std::this_thread::sleep_for(step);
    }
    return true;
}

} // namespace gps_test
