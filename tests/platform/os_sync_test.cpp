// Mutexes, read-write locks, threads and the fault injection that tests use on them.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "os_faults.h"
#include "os_support.h"
#include "test_platform.h"

// These tests drive the lock functions through their whole contract (a failed lock, a recursive
// mutex taken twice, readers sharing), which the lock analysis does not follow.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

TEST(OsSync, MutexLifecycle)
{
    os_mutex_t m{};
    ASSERT_TRUE(os_mutex_init(&m, 0));
    EXPECT_FALSE(os_mutex_init(&m, 0)); // still initialised: not again
    EXPECT_TRUE(os_mutex_lock(&m));
    EXPECT_TRUE(os_mutex_unlock(&m));
    EXPECT_TRUE(os_mutex_destroy(&m));
    EXPECT_EQ(m.impl, nullptr);
    EXPECT_FALSE(os_mutex_lock(&m));
    EXPECT_FALSE(os_mutex_destroy(&m));
    ASSERT_TRUE(os_mutex_init(&m, 1)); // recursive
    EXPECT_TRUE(os_mutex_lock(&m));
    EXPECT_TRUE(os_mutex_lock(&m));
    EXPECT_TRUE(os_mutex_unlock(&m));
    EXPECT_TRUE(os_mutex_unlock(&m));
    EXPECT_TRUE(os_mutex_destroy(&m));
    EXPECT_FALSE(os_mutex_init(nullptr, 0));
}

TEST(OsSync, RwLock)
{
    os_rwlock_t *l = os_rwlock_create();
    ASSERT_NE(l, nullptr);
    EXPECT_TRUE(os_rwlock_rdlock(l));
    EXPECT_TRUE(os_rwlock_rdlock(l)); // readers share
    EXPECT_TRUE(os_rwlock_unlock(l));
    EXPECT_TRUE(os_rwlock_unlock(l));
    EXPECT_TRUE(os_rwlock_wrlock(l));
    EXPECT_TRUE(os_rwlock_unlock(l));
    EXPECT_TRUE(os_rwlock_destroy(l));
    EXPECT_FALSE(os_rwlock_rdlock(nullptr));
}

TEST(OsSync, ThreadRunsItsEntryWithItsArgument)
{
    struct shared {
        std::mutex m;
        std::condition_variable cv;
        int value = 0;
    } s;
    os_thread_t t{};
    ASSERT_TRUE(os_thread_create(
        &t, 0,
        [](void *arg) {
            auto *p = static_cast<shared *>(arg);
            std::lock_guard<std::mutex> g(p->m);
            p->value = 42;
            p->cv.notify_all();
            return 0;
        },
        &s));
    EXPECT_TRUE(os_thread_detach(&t));
    EXPECT_FALSE(os_thread_detach(&t)); // the handle no longer refers to the thread
    std::unique_lock<std::mutex> lock(s.m);
    EXPECT_TRUE(s.cv.wait_for(lock, std::chrono::seconds(5), [&] { return s.value == 42; }));
}

TEST(OsSync, FaultsFailTheNextCallsThenClear)
{
    gps_test::ScopedFaultReset reset;
    os_fault_set(OS_FAULT_MUTEX_INIT, 2);
    os_mutex_t m{};
    EXPECT_FALSE(os_mutex_init(&m, 0));
    EXPECT_FALSE(os_mutex_init(&m, 0));
    ASSERT_TRUE(os_mutex_init(&m, 0));
    os_mutex_destroy(&m);
    os_fault_set(OS_FAULT_RWLOCK_CREATE, -1); // every call until cleared
    EXPECT_EQ(os_rwlock_create(), nullptr);
    EXPECT_EQ(os_rwlock_create(), nullptr);
    os_fault_set(OS_FAULT_RWLOCK_CREATE, 0);
    os_rwlock_t *l = os_rwlock_create();
    EXPECT_NE(l, nullptr);
    os_rwlock_destroy(l);
    os_fault_set(OS_FAULT_THREAD_CREATE, 1);
    os_thread_t t{};
    EXPECT_FALSE(os_thread_create(
        &t, 0, [](void *) { return 0; }, nullptr));
}
