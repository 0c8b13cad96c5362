#ifndef ORVEX_EXPORT_H
#define ORVEX_EXPORT_H

// The library is compiled with hidden default visibility: only what is marked ORVEX_EXPORT
// (the public classes, functions and globals of these headers) is exported from the shared
// library. Header-only templates (Optional, safe_cast) are compiled into their user and need
// no mark. ORVEX_NO_EXPORT keeps a class declared inside an exported one (an Impl) out of the
// exports, which it would otherwise join. Usable from C and C++.
#if defined(_WIN32)
#define ORVEX_EXPORT
#define ORVEX_NO_EXPORT
#else
#define ORVEX_EXPORT __attribute__((visibility("default")))
#define ORVEX_NO_EXPORT __attribute__((visibility("hidden")))
#endif

// Forces the inlining of a header's hot path (SessionDataSet::DataIterator's moves and cell
// reads) where the compiler's size heuristics would keep a call.
#if defined(__GNUC__)
#define ORVEX_ALWAYS_INLINE __attribute__((always_inline)) inline
#else
#define ORVEX_ALWAYS_INLINE inline
#endif

#endif  // ORVEX_EXPORT_H
