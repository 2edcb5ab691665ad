// Symbol visibility for the two JNI libraries.
//
// Everything is compiled with hidden visibility; only what the JVM or another
// native caller is meant to reach is marked NP_EXPORT, with C linkage so that
// no C++ name ever appears in a library's dynamic symbol table.
//
// NP_PRIVATE marks the internal steps of a source file. They have internal
// linkage in the shipped libraries; the native test build compiles the same
// sources with NP_TESTING so that the tests can drive those steps directly.
#pragma once

#define NP_EXPORT extern "C" __attribute__((visibility("default")))
#define NP_HIDDEN __attribute__((visibility("hidden")))

#ifdef NP_TESTING
#define NP_PRIVATE extern "C" NP_HIDDEN
#else
#define NP_PRIVATE static
#endif
