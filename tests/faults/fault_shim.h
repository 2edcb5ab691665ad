// Control interface of the fault-injection shim (libfault_shim.so), a
// test-only LD_PRELOAD library that sits in front of the C library and makes
// chosen calls fail. Tests never link it: they look these functions up with
// dlsym(RTLD_DEFAULT, ...) and find them only when the shim is preloaded.
//
// Arming a function makes its nth matching call fail (1 = the next one) and
// the count - 1 matching calls after it (count < 0: every later call). A call
// matches when it happens on the arming thread (unless anyThread), in the
// process tree part that `where` selects, and, when callerIn is set, comes
// straight from the loaded object (executable or shared library) that holds
// that address. A plan with a delay holds its calls back instead of failing
// them, which forces an order on a race. The counters live in memory shared by the arming process and
// every process forked from it, so "the 2nd fork" counts the parent's fork and
// then the child's, and a parent sees what its children's calls did.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

enum {
  FAULT_ANYWHERE = 0,     // the arming process and its descendants
  FAULT_PARENT = 1,       // only the arming process
  FAULT_CHILD = 2,        // only processes forked (directly or not) from it
  FAULT_FIRST_CHILD = 3,  // only its children, not their children (forked with fork)
  FAULT_GRANDCHILD = 4,   // only the children of its children, and further down (forked with fork)
};

enum {
  FAULT_NULL_NAME = 1,  // pw_name / gr_name
  FAULT_NULL_DIR = 2,   // pw_dir
};

struct fault_plan {
  int nth;               // first matching call to fail, 1-based; 0 arms nothing but counts
  int count;             // calls that fail from the nth on; < 0 for all of them
  int error;             // errno to report (the returned error number for the *_r lookups and pthread_create)
  int where;             // FAULT_ANYWHERE, FAULT_PARENT or FAULT_CHILD
  int shortLen;          // read/write only: >= 0 transfers at most this many bytes instead of failing
  int anyThread;         // non-zero: calls on every thread match
  int nullFields;        // user/group lookups only: succeed, but with these fields absent (FAULT_NULL_*)
  int fakeResult;        // dup2 only: non-zero does the work, then returns this number
  const void* callerIn;  // non-null: only calls made from the object that holds this address
  int delayMs;           // non-zero: a matching call waits this long, then does its work (nothing fails)
};

// Returns 0, or -1 for a function the shim does not know.
typedef int (*fault_arm_fn)(const char* function, const struct fault_plan* plan);
// Disarms every function and sets every counter to 0.
typedef void (*fault_reset_fn)(void);
// Matching calls since the function was armed, and how many of them failed.
typedef long (*fault_calls_fn)(const char* function);
typedef long (*fault_injected_fn)(const char* function);
// Heap blocks that this process's calls from the object holding `callerIn`
// (any object when null), on the calling thread, allocated minus freed since
// fault_heap_track was called.
typedef void (*fault_heap_track_fn)(const void* callerIn);
typedef long (*fault_heap_live_fn)(void);

#ifdef __cplusplus
}
#endif
