// Mutexes over pthreads; read-write locks over pthreads, or Windows' own on Windows.
#include <pthread.h>

#if defined(_WIN32)
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on
#include <atomic>
#endif

#include <new>

#include "os_faults.h"
#include "os_support.h"

int os_mutex_init(os_mutex_t *mutex, int attr)
{
    if (mutex == nullptr || mutex->impl != nullptr || (attr != 0 && attr != 1)) {
        // A mutex that is still initialised is not initialised again: its waiters would be lost.
        return 0;
    }
    if (os_detail::fault_hit(OS_FAULT_MUTEX_INIT)) {
        return 0;
    }
    auto *m = new (std::nothrow) pthread_mutex_t;
    if (m == nullptr) {
        return 0;
    }
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, attr == 1 ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_DEFAULT);
    int rc = pthread_mutex_init(m, &a);
    pthread_mutexattr_destroy(&a);
    if (rc != 0) {
        delete m;
        return 0;
    }
    mutex->impl = m;
    return 1;
}

// The lock functions themselves are where the analysis stops.
int os_mutex_lock(os_mutex_t *mutex) OS_NO_THREAD_SAFETY_ANALYSIS
{
    if (mutex == nullptr || mutex->impl == nullptr) {
        return 0;
    }
    return pthread_mutex_lock(static_cast<pthread_mutex_t *>(mutex->impl)) == 0;
}

int os_mutex_unlock(os_mutex_t *mutex) OS_NO_THREAD_SAFETY_ANALYSIS
{
    if (mutex == nullptr || mutex->impl == nullptr) {
        return 0;
    }
    return pthread_mutex_unlock(static_cast<pthread_mutex_t *>(mutex->impl)) == 0;
}

int os_mutex_destroy(os_mutex_t *mutex)
{
    if (mutex == nullptr || mutex->impl == nullptr) {
        return 0;
    }
    auto *m = static_cast<pthread_mutex_t *>(mutex->impl);
    if (pthread_mutex_destroy(m) != 0) {
        return 0; // still locked: keep it usable
    }
    delete m;
    mutex->impl = nullptr;
    return 1;
}

#if defined(_WIN32)
// Windows' slim reader-writer lock: a waiting writer holds new readers back (winpthreads'
// read-write lock lets a steady stream of readers starve a writer). Its release names the side
// it releases: the holder of the write side marks it.
struct os_rwlock {
    SRWLOCK lock = SRWLOCK_INIT;
    std::atomic<bool> exclusive{false};
};

os_rwlock_t *os_rwlock_create(void)
{
    if (os_detail::fault_hit(OS_FAULT_RWLOCK_CREATE)) {
        return nullptr;
    }
    return new (std::nothrow) os_rwlock;
}

int os_rwlock_rdlock(os_rwlock_t *lock) OS_NO_THREAD_SAFETY_ANALYSIS
{
    if (lock == nullptr) {
        return 0;
    }
    AcquireSRWLockShared(&lock->lock);
    return 1;
}

int os_rwlock_wrlock(os_rwlock_t *lock) OS_NO_THREAD_SAFETY_ANALYSIS
{
    if (lock == nullptr) {
        return 0;
    }
    AcquireSRWLockExclusive(&lock->lock);
    lock->exclusive.store(true, std::memory_order_relaxed);
    return 1;
}

int os_rwlock_unlock(os_rwlock_t *lock) OS_NO_THREAD_SAFETY_ANALYSIS
{
    if (lock == nullptr) {
        return 0;
    }
    // Only the writer sees true here: no reader holds the lock while it does.
    if (lock->exclusive.load(std::memory_order_relaxed)) {
        lock->exclusive.store(false, std::memory_order_relaxed);
        ReleaseSRWLockExclusive(&lock->lock);
    } else {
        ReleaseSRWLockShared(&lock->lock);
    }
    return 1;
}

int os_rwlock_destroy(os_rwlock_t *lock)
{
    if (lock == nullptr) {
        return 0;
    }
    delete lock;
    return 1;
}
#else
struct os_rwlock {
    pthread_rwlock_t lock;
};

os_rwlock_t *os_rwlock_create(void)
{
    if (os_detail::fault_hit(OS_FAULT_RWLOCK_CREATE)) {
        return nullptr;
    }
    auto *l = new (std::nothrow) os_rwlock;
    if (l == nullptr) {
        return nullptr;
    }
    if (pthread_rwlock_init(&l->lock, nullptr) != 0) {
        delete l;
        return nullptr;
    }
    return l;
}

int os_rwlock_rdlock(os_rwlock_t *lock) OS_NO_THREAD_SAFETY_ANALYSIS
{
    return lock != nullptr && pthread_rwlock_rdlock(&lock->lock) == 0;
}

int os_rwlock_wrlock(os_rwlock_t *lock) OS_NO_THREAD_SAFETY_ANALYSIS
{
    return lock != nullptr && pthread_rwlock_wrlock(&lock->lock) == 0;
}

int os_rwlock_unlock(os_rwlock_t *lock) OS_NO_THREAD_SAFETY_ANALYSIS
{
    return lock != nullptr && pthread_rwlock_unlock(&lock->lock) == 0;
}

int os_rwlock_destroy(os_rwlock_t *lock)
{
    if (lock == nullptr || pthread_rwlock_destroy(&lock->lock) != 0) {
        return 0;
    }
    delete lock;
    return 1;
}
#endif
