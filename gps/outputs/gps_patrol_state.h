// The patrol list in force and its read-write lock. The sender's start creates them, its
// configuration update replaces the list under the write side, and its stop releases them;
// the patrol check reads the list under the read side.
#pragma once

#include <cstdint>

#include "os_support.h"
#include "os_thread_safety.h"

os_rwlock_t *gps_sender_patrol_rwlock();
adt_dlist_t *gps_sender_patrol_list();

// The sender's side: the lock is set at the start and taken back (for destruction) at the stop;
// the list is exchanged whole, the previous one returned to the caller.
void gps_patrol_state_set_lock(os_rwlock_t *lock);
os_rwlock_t *gps_patrol_state_take_lock();
adt_dlist_t *gps_patrol_state_exchange_list(adt_dlist_t *list);
// Moves on at every exchange of the list, so a reader under the read side can keep what it
// derived from the list in force (its index) until the number moves; never 0.
uint64_t gps_patrol_state_generation();

// Holds the read side of a patrol lock for a scope.
class OS_SCOPED_CAPABILITY gps_patrol_read_guard {
  public:
    explicit gps_patrol_read_guard(os_rwlock_t *lock) OS_ACQUIRE_SHARED(lock) : lock_(lock) { os_rwlock_rdlock(lock_); }
    ~gps_patrol_read_guard() OS_RELEASE() { os_rwlock_unlock(lock_); }
    gps_patrol_read_guard(const gps_patrol_read_guard &) = delete;
    gps_patrol_read_guard &operator=(const gps_patrol_read_guard &) = delete;

  private:
    os_rwlock_t *lock_;
};
