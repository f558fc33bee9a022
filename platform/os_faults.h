// Fault injection for the OS-support stand-in, for tests: make the next calls of an operation
// fail as the platform's library would when the system refuses a resource.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef enum os_fault {
    OS_FAULT_MUTEX_INIT = 0, /* os_mutex_init returns 0 */
    OS_FAULT_RWLOCK_CREATE,  /* os_rwlock_create returns null */
    OS_FAULT_THREAD_CREATE,  /* os_thread_create returns 0 */
    OS_FAULT_DLIST_CREATE,   /* adt_dlist_create returns null */
    OS_FAULT_DLIST_ADD,      /* adt_dlist_add and adt_dlist_insert return null */
    OS_FAULT_FILE_WRITE,     /* json_object_to_file_ex's write fails, as on a full disk */
    OS_FAULT_COUNT
} os_fault;

/* The next n calls fail; n < 0: every call fails until the fault is set again; n = 0 clears. */
void os_fault_set(os_fault fault, int n);
/* Clears every fault. */
void os_fault_clear_all(void);

#ifdef __cplusplus
}

namespace os_detail {
// True when this call is to fail (consumes one of the counted failures).
bool fault_hit(os_fault fault);
} // namespace os_detail
#endif
