#ifndef ORVEX_MODEL_THREAD_ANNOTATIONS_H
#define ORVEX_MODEL_THREAD_ANNOTATIONS_H

// Clang's thread-safety attributes, so that the compiler checks which lock guards which
// member and which lock a function needs (-Wthread-safety). Other compilers see nothing.
//
// The library's lock order is the rank order of model/LockRank.h, and is written only there.
// Debug and sanitizer builds check the ranks at every acquisition, across calls
// (model/Mutex.h); clang checks the pairs written with ACQUIRED_BEFORE/ACQUIRED_AFTER within
// one function.

#if defined(__clang__)
#define ORVEX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ORVEX_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) ORVEX_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ORVEX_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) ORVEX_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ORVEX_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) ORVEX_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ORVEX_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) ORVEX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) ORVEX_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) ORVEX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) ORVEX_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) ORVEX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) ORVEX_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ORVEX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) ORVEX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) ORVEX_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ORVEX_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // ORVEX_MODEL_THREAD_ANNOTATIONS_H
