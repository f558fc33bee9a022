// The module's own mutex: std::mutex with clang's lock annotations (libstdc++'s carry none), a
// scoped holder, and waits on a condition variable with the mutex held, so that the analysis
// checks what each mutex guards. The annotations are nothing to other compilers.
//
// Both are the module's static objects, which its threads may still use while a process that
// ends without gps_cleanup runs its exit handlers: neither is ever destroyed. Each keeps its
// standard object in storage of its own that no destructor touches (destroying a condition
// variable that a thread waits on blocks the exit for ever; a mutex may be taken after it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <type_traits>

#include "os_thread_safety.h"

class OS_CAPABILITY("mutex") gps_mutex {
  public:
    gps_mutex() { new (storage_) std::mutex; }
    gps_mutex(const gps_mutex &) = delete;
    gps_mutex &operator=(const gps_mutex &) = delete;

    void lock() OS_ACQUIRE() { m().lock(); }
    void unlock() OS_RELEASE() { m().unlock(); }

  private:
    friend class gps_condition;
    std::mutex &m() { return *std::launder(reinterpret_cast<std::mutex *>(storage_)); }

    alignas(std::mutex) unsigned char storage_[sizeof(std::mutex)];
};
static_assert(std::is_trivially_destructible_v<gps_mutex>, "a static gps_mutex is never destroyed");

class OS_SCOPED_CAPABILITY gps_lock {
  public:
    explicit gps_lock(gps_mutex &m) OS_ACQUIRE(m) : m_(m) { m_.lock(); }
    ~gps_lock() OS_RELEASE() { m_.unlock(); }
    gps_lock(const gps_lock &) = delete;
    gps_lock &operator=(const gps_lock &) = delete;

  private:
    gps_mutex &m_;
};

// A condition variable waited on with a gps_mutex held; the mutex is held again on return.
// Callers test their condition in a loop around the wait, under the same lock. For static
// objects only: it is never destroyed (see above).
class gps_condition {
  public:
    gps_condition() { new (storage_) std::condition_variable; }
    gps_condition(const gps_condition &) = delete;
    gps_condition &operator=(const gps_condition &) = delete;

    void wait(gps_mutex &m) OS_REQUIRES(m)
    {
        std::unique_lock<std::mutex> held(m.m(), std::adopt_lock);
        cv().wait(held);
        held.release();
    }
    // False when the deadline passed.
    bool wait_until(gps_mutex &m, std::chrono::steady_clock::time_point deadline) OS_REQUIRES(m)
    {
        std::unique_lock<std::mutex> held(m.m(), std::adopt_lock);
        const bool woken = cv().wait_until(held, deadline) == std::cv_status::no_timeout;
        held.release();
        return woken;
    }
    void notify_one() { cv().notify_one(); }
    void notify_all() { cv().notify_all(); }

  private:
    std::condition_variable &cv()
    {
        return *std::launder(reinterpret_cast<std::condition_variable *>(storage_));
    }

    alignas(std::condition_variable) unsigned char storage_[sizeof(std::condition_variable)];
};
static_assert(std::is_trivially_destructible_v<gps_condition>, "a static gps_condition is never destroyed");
