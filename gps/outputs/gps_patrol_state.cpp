/*
 * Keeps the patrol list and its lock in atomic pointers, with a counter that tells readers the
 * list was exchanged.
 */
#include "gps_patrol_state.h"

#include <atomic>

namespace {
std::atomic<os_rwlock_t *> s_patrol_rwlock{nullptr};
std::atomic<adt_dlist_t *> s_ls_gps_patrol_list{nullptr};
std::atomic<uint64_t> s_generation{1};
} // namespace

os_rwlock_t *gps_sender_patrol_rwlock()
{
    return s_patrol_rwlock.load(std::memory_order_acquire);
}

adt_dlist_t *gps_sender_patrol_list()
{
    return s_ls_gps_patrol_list.load(std::memory_order_acquire);
}

void gps_patrol_state_set_lock(os_rwlock_t *lock)
{
    s_patrol_rwlock.store(lock, std::memory_order_release);
}

os_rwlock_t *gps_patrol_state_take_lock()
{
    // Reads and clears in one step, so a repeated call gets null, not the same lock twice.
    return s_patrol_rwlock.exchange(nullptr, std::memory_order_acq_rel);
}

adt_dlist_t *gps_patrol_state_exchange_list(adt_dlist_t *list)
{
    adt_dlist_t *old = s_ls_gps_patrol_list.exchange(list, std::memory_order_acq_rel);
    // A second step after the swap: without the write side held, a reader could pair the new list
    // with the old number.
    s_generation.fetch_add(1, std::memory_order_acq_rel);
    return old;
}

uint64_t gps_patrol_state_generation()
{
    return s_generation.load(std::memory_order_acquire);
}
