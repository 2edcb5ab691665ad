// The bounds a start of the public API may put on its child: resource
// limits, a parent-death signal, no new privileges, ambient capabilities and
// an OOM score adjustment. The parent fills them in; the child applies them
// with system calls only, in two steps around its change of credentials
// (child_bounds.cpp, under the child's allow-list like the other steps).
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "child/child_trace.h"
#include "common/export.h"

// Every resource limit Linux has; RLIMIT_NLIMITS on x86-64 and ppc64le.
inline constexpr int kLimitCount = 16;
static_assert(RLIMIT_NLIMITS == kLimitCount, "one slot per resource limit");
// The numbers the Java side names its limits by (Limit.java).
static_assert(RLIMIT_CPU == 0 && RLIMIT_FSIZE == 1 && RLIMIT_DATA == 2 && RLIMIT_STACK == 3 &&
              RLIMIT_CORE == 4 && RLIMIT_RSS == 5 && RLIMIT_NPROC == 6 && RLIMIT_NOFILE == 7 &&
              RLIMIT_MEMLOCK == 8 && RLIMIT_AS == 9 && RLIMIT_LOCKS == 10 && RLIMIT_SIGPENDING == 11 &&
              RLIMIT_MSGQUEUE == 12 && RLIMIT_NICE == 13 && RLIMIT_RTPRIO == 14 && RLIMIT_RTTIME == 15);

// One limit to set: both values, RLIM_INFINITY for unlimited.
struct ChildLimit {
  int resource;
  uint64_t soft;
  uint64_t hard;
};

// The highest capability number the kernel may know (two 32-bit words).
inline constexpr int kMaxCapability = 63;

struct ChildBounds {
  ChildLimit limits[kLimitCount]{};  // the first limitCount, each resource once
  int limitCount = 0;
  bool oomScoreAdjustAsked = false;
  int oomScoreAdjust = 0;
  bool noNewPrivileges = false;
  // A user change that keeps these capabilities (bit n: capability n) and
  // makes them ambient; only with ambientAsked (an empty set drops all).
  bool ambientAsked = false;
  uint64_t ambientCapabilities = 0;
  // The parent-death signal (0: none), and the process the child must find
  // as its parent right after setting it: the server.
  int deathSignal = 0;
  pid_t expectedParent = 0;

  bool Any() const {
    return limitCount > 0 || oomScoreAdjustAsked || noNewPrivileges || ambientAsked || deathSignal != 0;
  }
};

// Which bound a child could not apply, as the parent reports it: a limit by
// its resource number, or one of these.
inline constexpr int kBoundOomScoreAdjust = 16;
inline constexpr int kBoundNoNewPrivileges = 17;
inline constexpr int kBoundCapabilities = 18;
inline constexpr int kBoundDeathSignal = 19;

// A bound's failure travels in the child's status word: the flag, the bound
// and the status the failure stands for. Only a start that asked for bounds
// can see one.
inline constexpr int32_t kBoundFailureFlag = 0x10000;
inline constexpr int32_t BoundFailure(int bound, int32_t status) {
  return kBoundFailureFlag | (bound << 8) | (status & 0xff);
}
// The status of the child's report, and the bound that failed into *bound
// (when not null; -1 when none did).
inline int32_t SplitBoundFailure(int32_t status, int32_t* bound) {
  const bool failed = status > 0 && (status & kBoundFailureFlag) != 0;
  if (bound != nullptr) *bound = failed ? (status >> 8) & 0xff : -1;
  return failed ? status & 0xff : status;
}

// Before the user and group change: the limits (raising a hard limit needs
// the server's privilege), the OOM score (the child's /proc files change
// owner with its user) and, for ambient capabilities, that the permitted set
// survives the user change. PROC_SUCCESS or a BoundFailure, *sysErr set.
NP_HIDDEN int32_t ChildBoundsBeforeCredentials(const ChildBounds& bounds, const LocalTrace& trace,
                                               int32_t* sysErr);
// After it: the capability sets and the ambient ones, no new privileges,
// and last the parent-death signal, which a change of credentials clears;
// a child whose parent is no longer the server then ends at once.
NP_HIDDEN int32_t ChildBoundsAfterCredentials(const ChildBounds& bounds, const LocalTrace& trace,
                                              int32_t* sysErr);
