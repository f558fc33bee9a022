// A read-write mutex that lets a waiting writer in before new readers.
//
// Sends and event dispatches take the read side all the time, from many threads; a link's close
// or release and an unbind take the write side. glibc's std::shared_mutex prefers readers, so
// under a steady stream of sends a close could wait without end (seen on a two-core machine).
// With writer preference a read lock must not be taken again by a thread that holds one.
#pragma once

#include <pthread.h>

class rw_mutex {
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

    void lock() { pthread_rwlock_wrlock(&lock_); }
    void unlock() { pthread_rwlock_unlock(&lock_); }
    void lock_shared() { pthread_rwlock_rdlock(&lock_); }
    void unlock_shared() { pthread_rwlock_unlock(&lock_); }

  private:
    pthread_rwlock_t lock_;
};
