#ifndef ORVEX_EXPORT_H
#define ORVEX_EXPORT_H

// The library is compiled with hidden default visibility: only what is marked ORVEX_EXPORT
// (the public classes, functions and globals of these headers) is exported from the shared
// library. Usable from C and C++.
#if defined(_WIN32)
#define ORVEX_EXPORT
#else
#define ORVEX_EXPORT __attribute__((visibility("default")))
#endif

#endif  // ORVEX_EXPORT_H
