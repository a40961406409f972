// Clang's thread-safety annotations: which lock guards a field, which locks a
// function needs or takes. Under clang with -Wthread-safety the compiler
// checks them; other compilers see nothing.
//
// The critical section (platform/sync.h) is the capability; a field marked
// GUARDED_BY(lock) may be read or written only while lock is held, a
// function marked REQUIRES(lock) only be called so. Fields that are reached
// without a lock on purpose (atomics, values fixed before other threads see
// the object) carry a comment instead.
#pragma once

#if defined(__clang__)
#define QUILLMERE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUILLMERE_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) QUILLMERE_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QUILLMERE_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) QUILLMERE_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) QUILLMERE_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) QUILLMERE_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QUILLMERE_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) QUILLMERE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) QUILLMERE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QUILLMERE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QUILLMERE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) QUILLMERE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) QUILLMERE_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) QUILLMERE_THREAD_ANNOTATION(lock_returned(x))
// For the few functions the analysis cannot follow (a lock taken in one
// call and released in another by design); each use says why.
#define NO_THREAD_SAFETY_ANALYSIS QUILLMERE_THREAD_ANNOTATION(no_thread_safety_analysis)
