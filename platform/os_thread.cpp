// Threads over pthreads (on Windows the C runtime's own), and sleep.
#if defined(_WIN32)
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on
#include <process.h>

#include <cstdint>
#endif
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <new>

#include "os_faults.h"
#include "os_support.h"

#if defined(_WIN32)
// Windows threads of the C runtime (_beginthreadex), as the platform makes them; a detach
// closes the handle. (winpthreads now and then lost a thread detached right after its start.)
namespace {
struct thread_start {
    os_thread_entry entry;
    void *arg;
};

unsigned __stdcall thread_main(void *p)
{
    // Copied and freed before the entry runs, so the record does not depend on the entry ever
    // returning.
    thread_start start = *static_cast<thread_start *>(p);
    delete static_cast<thread_start *>(p);
    start.entry(start.arg);
    return 0;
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
    // On the heap because the new thread may read it after this function has returned. Once the
    // start succeeds thread_main owns it; only a failed start frees it here.
    auto *start = new (std::nothrow) thread_start{entry, arg};
    if (start == nullptr) {
        return 0;
    }
    const uintptr_t h = _beginthreadex(nullptr, 0, thread_main, start, 0, nullptr);
    if (h == 0) {
        delete start;
        return 0;
    }
    thread->impl = reinterpret_cast<void *>(h);
    return 1;
}

int os_thread_detach(os_thread_t *thread)
{
    if (thread == nullptr || thread->impl == nullptr) {
        return 0;
    }
    // Closing the handle does not stop the thread. Clearing impl afterwards makes a second detach
    // return 0 instead of closing the handle twice.
    const BOOL closed = CloseHandle(static_cast<HANDLE>(thread->impl));
    thread->impl = nullptr;
    return closed ? 1 : 0;
}
#else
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
    // The prefix takes 10 of the 15 usable characters, leaving five digits: number 100000 is cut
    // to "os-thread-10000".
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
    // fetch_add returns the old value, hence the + 1 that makes the first thread number 1. The
    // number is spent even when pthread_create then fails, which leaves a gap in the names.
    auto *start = new (std::nothrow) thread_start{entry, arg, g_threads_created.fetch_add(1) + 1};
    // Deleting null does nothing, so this one branch serves whichever allocation failed.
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
    // From here the pthread_t belongs to the caller's os_thread_t, until os_thread_detach frees
    // it.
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
    // Freed even when pthread_detach reported an error, so a failed detach cannot be tried again:
    // impl is null by then.
    delete handle;
    thread->impl = nullptr;
    return rc == 0;
}

#endif

void os_sleep(unsigned int milliseconds)
{
    // The split keeps tv_nsec below one second, as nanosleep requires: 1500 ms becomes 1 s and
    // 500000000 ns.
    timespec ts{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    // When a signal interrupts the sleep, nanosleep writes the time left into ts, so the next
    // round sleeps only the remainder.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}
