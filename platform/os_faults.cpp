/*
 * Keeps one atomic counter per fault, shared by all threads: os_fault_set loads it and fault_hit
 * spends it, so a count of 2 fails two calls and lets the third pass.
 */
#include "os_faults.h"

#include <atomic>

namespace {
std::atomic<int> g_faults[OS_FAULT_COUNT];
} // namespace

void os_fault_set(os_fault fault, int n)
{
    if (fault < 0 || fault >= OS_FAULT_COUNT) {
        return;
    }
    g_faults[fault].store(n, std::memory_order_relaxed);
}

void os_fault_clear_all(void)
{
    for (auto &f : g_faults) {
        f.store(0, std::memory_order_relaxed);
    }
}

namespace os_detail {
bool fault_hit(os_fault fault)
{
    std::atomic<int> &f = g_faults[fault];
    int n = f.load(std::memory_order_relaxed);
    while (n != 0) {
        if (n < 0) {
            return true;
        }
        // A failed exchange reloads n, so two threads racing for the last failure cannot both take
        // it.
        if (f.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}
} // namespace os_detail
