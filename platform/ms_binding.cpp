// Binding the client module's handler and handing it events.
//
// Handler calls hold the binding lock's shared side for their whole run; binding and unbinding
// take its exclusive side, so an unbind returns only after every running handler call has
// returned, and no call starts after it.
#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "rw_mutex.h"

#include "ms_host.h"
#include "ms_internal.h"

namespace {
rw_mutex g_bind_lock;
ms_client_event_handler g_handler OS_GUARDED_BY(g_bind_lock) = nullptr;
int g_module OS_GUARDED_BY(g_bind_lock) = -1;
std::atomic<unsigned long> g_dropped{0};
std::atomic<int> g_bind_failures{0};
} // namespace

namespace ms_detail {
void dispatch(mslink_t *link, int ev, void *arg)
{
    shared_guard guard(g_bind_lock);
    if (g_handler == nullptr) {
        g_dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    g_handler(link, ev, arg);
}

bool take_fault(std::atomic<int> &counter)
{
    int n = counter.load(std::memory_order_relaxed);
    while (n > 0) {
        if (counter.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}
} // namespace ms_detail

extern "C" {

int ms_bind_client_event(uint8_t module, ms_client_event_handler handler)
{
    if (ms_detail::take_fault(g_bind_failures)) {
        return 0;
    }
    exclusive_guard<rw_mutex> guard(g_bind_lock);
    if (handler == nullptr) {
        if (g_module != -1 && g_module != module) {
            return 0; // another module's binding is not ours to undo
        }
        g_handler = nullptr;
        g_module = -1;
        return 1;
    }
    if (g_module != -1 && g_module != module) {
        return 0;
    }
    g_handler = handler;
    g_module = module;
    return 1;
}

int ms_bound_module(void)
{
    shared_guard guard(g_bind_lock);
    return g_module;
}

unsigned long ms_dropped_events(void)
{
    return g_dropped.load(std::memory_order_relaxed);
}

void ms_fail_next_bind(int n)
{
    g_bind_failures.store(n > 0 ? n : 0, std::memory_order_relaxed);
}

void ms_deliver_push(const char *text)
{
    ms_detail::dispatch(nullptr, MS_CLIENT_EV_PUSH, const_cast<char *>(text));
}

} // extern "C"
