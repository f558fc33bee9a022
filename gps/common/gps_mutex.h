// The module's own mutex: std::mutex with clang's lock annotations (libstdc++'s carry none), a
// scoped holder, and waits on a condition variable with the mutex held, so that the analysis
// checks what each mutex guards. The annotations are nothing to other compilers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "os_thread_safety.h"

class OS_CAPABILITY("mutex") gps_mutex {
  public:
    void lock() OS_ACQUIRE() { m_.lock(); }
    void unlock() OS_RELEASE() { m_.unlock(); }

  private:
    friend class gps_condition;
    std::mutex m_;
};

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
// Callers test their condition in a loop around the wait, under the same lock.
class gps_condition {
  public:
    void wait(gps_mutex &m) OS_REQUIRES(m)
    {
        std::unique_lock<std::mutex> held(m.m_, std::adopt_lock);
        cv_.wait(held);
        held.release();
    }
    // False when the deadline passed.
    bool wait_until(gps_mutex &m, std::chrono::steady_clock::time_point deadline) OS_REQUIRES(m)
    {
        std::unique_lock<std::mutex> held(m.m_, std::adopt_lock);
        const bool woken = cv_.wait_until(held, deadline) == std::cv_status::no_timeout;
        held.release();
        return woken;
    }
    void notify_one() { cv_.notify_one(); }
    void notify_all() { cv_.notify_all(); }

  private:
    std::condition_variable cv_;
};
