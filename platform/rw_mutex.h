// The stand-in's own locks: a read-write mutex that lets a waiting writer in before new readers,
// a plain mutex, and scoped holders, all annotated for clang's lock analysis.
//
// The read-write mutex:
//
// Sends and event dispatches take the read side all the time, from many threads; a link's close
// or release and an unbind take the write side. glibc's std::shared_mutex prefers readers, so
// under a steady stream of sends a close could wait without end (seen on a two-core machine).
// With writer preference a read lock must not be taken again by a thread that holds one.
#pragma once

#if defined(_WIN32)
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on
#else
#include <pthread.h>
#endif

#include <mutex>

#include "os_thread_safety.h"

#if defined(_WIN32)
// Windows' slim reader-writer lock keeps new readers back while a writer waits.
class OS_CAPABILITY("rwlock") rw_mutex {
  public:
    rw_mutex() = default;
    rw_mutex(const rw_mutex &) = delete;
    rw_mutex &operator=(const rw_mutex &) = delete;

    void lock() OS_ACQUIRE() { AcquireSRWLockExclusive(&lock_); }
    void unlock() OS_RELEASE() { ReleaseSRWLockExclusive(&lock_); }
    void lock_shared() OS_ACQUIRE_SHARED() { AcquireSRWLockShared(&lock_); }
    void unlock_shared() OS_RELEASE_SHARED() { ReleaseSRWLockShared(&lock_); }

  private:
    SRWLOCK lock_ = SRWLOCK_INIT;
};
#else
class OS_CAPABILITY("rwlock") rw_mutex {
  public:
    rw_mutex()
    {
        pthread_rwlockattr_t attr;
        pthread_rwlockattr_init(&attr);
#if defined(__GLIBC__)
        pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
#endif
        pthread_rwlock_init(&lock_, &attr);
        pthread_rwlockattr_destroy(&attr);
    }
    ~rw_mutex() { pthread_rwlock_destroy(&lock_); }
    rw_mutex(const rw_mutex &) = delete;
    rw_mutex &operator=(const rw_mutex &) = delete;

    void lock() OS_ACQUIRE() { pthread_rwlock_wrlock(&lock_); }
    void unlock() OS_RELEASE() { pthread_rwlock_unlock(&lock_); }
    void lock_shared() OS_ACQUIRE_SHARED() { pthread_rwlock_rdlock(&lock_); }
    void unlock_shared() OS_RELEASE_SHARED() { pthread_rwlock_unlock(&lock_); }

  private:
    pthread_rwlock_t lock_;
};
#endif

// std::mutex with the lock annotations (libstdc++'s own carry none), so that clang checks what
// the stand-in's mutexes guard.
class OS_CAPABILITY("mutex") plain_mutex {
  public:
    void lock() OS_ACQUIRE() { m_.lock(); }
    void unlock() OS_RELEASE() { m_.unlock(); }

  private:
    std::mutex m_;
};

// Holds the exclusive side of a lock (either kind) for a scope.
template <class Lock> class OS_SCOPED_CAPABILITY exclusive_guard {
  public:
    explicit exclusive_guard(Lock &lock) OS_ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
    ~exclusive_guard() OS_RELEASE() { lock_.unlock(); }
    exclusive_guard(const exclusive_guard &) = delete;
    exclusive_guard &operator=(const exclusive_guard &) = delete;

  private:
    Lock &lock_;
};

// Holds the shared side of a read-write mutex for a scope.
class OS_SCOPED_CAPABILITY shared_guard {
  public:
    explicit shared_guard(rw_mutex &lock) OS_ACQUIRE_SHARED(lock) : lock_(lock) { lock_.lock_shared(); }
    ~shared_guard() OS_RELEASE() { lock_.unlock_shared(); }
    shared_guard(const shared_guard &) = delete;
    shared_guard &operator=(const shared_guard &) = delete;

  private:
    rw_mutex &lock_;
};
