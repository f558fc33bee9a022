/*
 * OS-support library: the platform's layer over locks, threads, lists and the log.
 *
 * Conventions
 *  - Every call that can fail returns nonzero on success and 0 on failure, unless noted.
 *  - Handles are opaque. Mutex and thread objects are plain structs so that a module can keep
 *    them in static storage; they must be initialised by the library before use.
 *  - adt_dlist copies each element into its node. adt_dlist_lock/unlock take the list's own
 *    (recursive) lock; no other list operation takes any lock, so callers that share a list
 *    between threads hold that lock around every walk or change.
 *
 * This header is plain C and is compiled as C by a test to keep it so.
 */
#ifndef CONTRACTS_OS_SUPPORT_H
#define CONTRACTS_OS_SUPPORT_H

#include <stddef.h>

#include "os_thread_safety.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__MINGW32__)
/* mingw's plain "printf" checks against msvcrt's formats, which lack %zu; the log formats with
 * the C99 formatter. */
#define OS_PRINTF_LIKE(fmt_index, first_arg) __attribute__((format(gnu_printf, fmt_index, first_arg)))
#elif defined(__GNUC__)
#define OS_PRINTF_LIKE(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
#else
#define OS_PRINTF_LIKE(fmt_index, first_arg)
#endif

/* ---- mutexes ---------------------------------------------------------------------------- */

typedef struct OS_CAPABILITY("mutex") os_mutex {
    void *impl; /* owned by the library between os_mutex_init and os_mutex_destroy */
} os_mutex_t;

/* attr: 0 for a plain (non-recursive) mutex. */
int os_mutex_init(os_mutex_t *mutex, int attr);
int os_mutex_lock(os_mutex_t *mutex) OS_ACQUIRE(mutex);
int os_mutex_unlock(os_mutex_t *mutex) OS_RELEASE(mutex);
int os_mutex_destroy(os_mutex_t *mutex);

/* ---- read-write locks ------------------------------------------------------------------- */

struct OS_CAPABILITY("rwlock") os_rwlock;
typedef struct os_rwlock os_rwlock_t;

os_rwlock_t *os_rwlock_create(void); /* null on failure */
int os_rwlock_rdlock(os_rwlock_t *lock) OS_ACQUIRE_SHARED(lock);
int os_rwlock_wrlock(os_rwlock_t *lock) OS_ACQUIRE(lock);
int os_rwlock_unlock(os_rwlock_t *lock) OS_RELEASE_GENERIC(lock); /* either side */
int os_rwlock_destroy(os_rwlock_t *lock);

/* ---- threads ---------------------------------------------------------------------------- */

typedef struct os_thread {
    void *impl;
} os_thread_t;

typedef int (*os_thread_entry)(void *arg);

/* attr: 0 for default attributes. The thread runs entry(arg). */
int os_thread_create(os_thread_t *thread, int attr, os_thread_entry entry, void *arg);
/* After a detach the handle no longer refers to the thread; its resources go when it ends. */
int os_thread_detach(os_thread_t *thread);

void os_sleep(unsigned int milliseconds);

/* ---- lists ------------------------------------------------------------------------------ */

typedef struct adt_dlist adt_dlist_t;
typedef struct adt_dlist_node adt_dlist_node_t;

adt_dlist_t *adt_dlist_create(size_t element_size); /* null on failure */
/* node 0: append at the tail. Otherwise the element goes after node. Returns the new node or
 * null. The element_size bytes at element are copied into the node. */
adt_dlist_node_t *adt_dlist_add(adt_dlist_t *list, adt_dlist_node_t *node, const void *element);
/* Inserts before node (node 0: at the tail). Returns the new node or null. */
adt_dlist_node_t *adt_dlist_insert(adt_dlist_t *list, adt_dlist_node_t *node, const void *element);
adt_dlist_node_t *adt_dlist_head(adt_dlist_t *list);
adt_dlist_node_t *adt_dlist_tail(adt_dlist_t *list);
adt_dlist_node_t *adt_dlist_next(adt_dlist_node_t *node);
adt_dlist_node_t *adt_dlist_prev(adt_dlist_node_t *node);
void *adt_dlist_getdata(adt_dlist_node_t *node); /* the node's element copy */
size_t adt_dlist_size(const adt_dlist_t *list);  /* safe to read without the list lock */
int adt_dlist_empty(const adt_dlist_t *list);    /* nonzero when empty; safe without the lock */
int adt_dlist_delete(adt_dlist_t *list, adt_dlist_node_t *node);
adt_dlist_node_t *adt_dlist_delete_ex(adt_dlist_t *list, adt_dlist_node_t *node); /* next node */
/* Frees the list, its nodes and their element copies (not what a copied pointer points to). */
void adt_dlist_destroy(adt_dlist_t *list);
int adt_dlist_lock(adt_dlist_t *list);
int adt_dlist_unlock(adt_dlist_t *list);

/* ---- log -------------------------------------------------------------------------------- */

/* Levels the platform's modules use. They are categories, not an ordered severity. */
enum {
    LOG_LEVEL_PROGRESS = 1,
    LOG_LEVEL_FAILURE = 2,
    LOG_LEVEL_DETAIL = 4,
    LOG_LEVEL_FATAL = 5
};

/* One whole line. file is the source file's base name. */
void log_debug_ex(int level, const char *file, int line, const char *format, ...)
    OS_PRINTF_LIKE(4, 5);

/* A multi-part line: log_buf_lock, log_buf_date, log_buf_msg once or more, then
 * log_buf_msg_unlock, which writes the last piece, ends the line and releases the lock. */
void log_buf_lock(void);
void log_buf_date(void);
void log_buf_msg(const char *format, ...) OS_PRINTF_LIKE(1, 2);
void log_buf_msg_unlock(const char *format, ...) OS_PRINTF_LIKE(1, 2);

#ifdef __cplusplus
}
#endif

#endif
