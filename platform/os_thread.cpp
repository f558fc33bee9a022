// Threads over pthreads, and sleep.
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <new>

#include "os_faults.h"
#include "os_support.h"

namespace {
struct thread_start {
    os_thread_entry entry;
    void *arg;
    unsigned number;
};

std::atomic<unsigned> g_threads_created{0};

void *thread_main(void *p)
{
    thread_start start = *static_cast<thread_start *>(p);
    delete static_cast<thread_start *>(p);
    // Numbered in the order of creation ("os-thread-1", ...), for top and /proc/PID/task/*/comm.
    char name[16];
    std::snprintf(name, sizeof name, "os-thread-%u", start.number);
    pthread_setname_np(pthread_self(), name);
    start.entry(start.arg);
    return nullptr;
}
} // namespace

int os_thread_create(os_thread_t *thread, int attr, os_thread_entry entry, void *arg)
{
    if (thread == nullptr || entry == nullptr || attr != 0) {
        return 0;
    }
    if (os_detail::fault_hit(OS_FAULT_THREAD_CREATE)) {
        return 0;
    }
    auto *handle = new (std::nothrow) pthread_t;
    auto *start = new (std::nothrow) thread_start{entry, arg, g_threads_created.fetch_add(1) + 1};
    if (handle == nullptr || start == nullptr) {
        delete handle;
        delete start;
        return 0;
    }
    if (pthread_create(handle, nullptr, thread_main, start) != 0) {
        delete handle;
        delete start;
        return 0;
    }
    thread->impl = handle;
    return 1;
}

int os_thread_detach(os_thread_t *thread)
{
    if (thread == nullptr || thread->impl == nullptr) {
        return 0;
    }
    auto *handle = static_cast<pthread_t *>(thread->impl);
    int rc = pthread_detach(*handle);
    delete handle;
    thread->impl = nullptr;
    return rc == 0;
}

void os_sleep(unsigned int milliseconds)
{
    timespec ts{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}
