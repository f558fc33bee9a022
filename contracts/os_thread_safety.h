/*
 * Lock annotations for clang's thread-safety analysis (-Wthread-safety): a lock type is a
 * capability, a field names the lock that guards it, a function names the locks it takes,
 * releases or needs. They expand to nothing for every other compiler, and they change neither
 * a type's layout nor a function's calling convention, so the C contract is the same with and
 * without them. Plain C; usable from C and C++.
 */
#ifndef CONTRACTS_OS_THREAD_SAFETY_H
#define CONTRACTS_OS_THREAD_SAFETY_H

#if defined(__clang__) && defined(__has_attribute)
#if __has_attribute(capability)
#define OS_TSA(x) __attribute__((x))
#endif
#endif
#ifndef OS_TSA
#define OS_TSA(x)
#endif

#define OS_CAPABILITY(name) OS_TSA(capability(name))
#define OS_SCOPED_CAPABILITY OS_TSA(scoped_lockable)
#define OS_GUARDED_BY(lock) OS_TSA(guarded_by(lock))
#define OS_PT_GUARDED_BY(lock) OS_TSA(pt_guarded_by(lock))
#define OS_ACQUIRE(...) OS_TSA(acquire_capability(__VA_ARGS__))
#define OS_ACQUIRE_SHARED(...) OS_TSA(acquire_shared_capability(__VA_ARGS__))
#define OS_RELEASE(...) OS_TSA(release_capability(__VA_ARGS__))
#define OS_RELEASE_SHARED(...) OS_TSA(release_shared_capability(__VA_ARGS__))
#define OS_RELEASE_GENERIC(...) OS_TSA(release_generic_capability(__VA_ARGS__))
#define OS_REQUIRES(...) OS_TSA(requires_capability(__VA_ARGS__))
#define OS_REQUIRES_SHARED(...) OS_TSA(requires_shared_capability(__VA_ARGS__))
#define OS_EXCLUDES(...) OS_TSA(locks_excluded(__VA_ARGS__))
#define OS_RETURN_CAPABILITY(x) OS_TSA(lock_returned(x))
#define OS_NO_THREAD_SAFETY_ANALYSIS OS_TSA(no_thread_safety_analysis)

#endif
