#pragma once
// Lock contracts the compiler checks. clang's -Wthread-safety proves that a member marked
// GUARDED_BY(mu) is touched only with `mu` held and that a function marked REQUIRES(mu) is
// called only with it held; scripts/check_thread_safety.sh builds the tree that way. Other
// compilers see nothing: every macro expands to nothing there.
//
// A capability is a class whose lock functions are marked (see qel/base/mutex.hpp); std::mutex
// is not marked in libstdc++, so guarded state sits behind qel::Mutex.

#if defined(__clang__)
#define QEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QEL_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are locks (the name appears in the warnings, "mutex").
#define CAPABILITY(x) QEL_THREAD_ANNOTATION(capability(x))
// On a class: an object that holds a lock from its construction to its destruction.
#define SCOPED_CAPABILITY QEL_THREAD_ANNOTATION(scoped_lockable)

// On a member: read or written only with the lock held.
#define GUARDED_BY(x) QEL_THREAD_ANNOTATION(guarded_by(x))
// On a pointer member: what it points to is read or written only with the lock held.
#define PT_GUARDED_BY(x) QEL_THREAD_ANNOTATION(pt_guarded_by(x))

// On a lock: the order in which two locks may be taken.
#define ACQUIRED_BEFORE(...) QEL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QEL_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// On a function: the caller holds these locks (REQUIRES), or must not (EXCLUDES, for functions
// that take the lock themselves).
#define REQUIRES(...) QEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QEL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) QEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// On a function: it takes or lets go of the lock (with no argument: the object's own).
#define ACQUIRE(...) QEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QEL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QEL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// On a function: it takes the lock when it returns the first argument (true, say).
#define TRY_ACQUIRE(...) QEL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// On a function: it fails at run time unless the lock is held, so the analysis may assume it.
#define ASSERT_CAPABILITY(x) QEL_THREAD_ANNOTATION(assert_capability(x))
// On a function: it returns a reference to this lock.
#define RETURN_CAPABILITY(x) QEL_THREAD_ANNOTATION(lock_returned(x))

// On a function: not checked. Each use says why the analysis cannot follow it.
#define NO_THREAD_SAFETY_ANALYSIS QEL_THREAD_ANNOTATION(no_thread_safety_analysis)
