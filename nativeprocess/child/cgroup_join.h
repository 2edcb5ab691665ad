// The control groups a started child joins; this is the child's part, the
// parent's is start/cgroup_open.h. The parent opens the groups before the
// child is made, the child is made inside the v2 group where clone3 can do
// that (CLONE_INTO_CGROUP), and writes its own id into every other group's
// cgroup.procs before anything else (v1 hierarchies, kernels before 5.7, a
// filter that refuses clone3).
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "common/export.h"

// At most this many groups per start: one per hierarchy is all a start needs.
inline constexpr int kMaxCgroups = 8;

struct CgroupJoin {
  int count = 0;
  // Each group's cgroup.procs, open for writing (close-on-exec).
  int procs[kMaxCgroups] = {-1, -1, -1, -1, -1, -1, -1, -1};
  // The directory of the one v2 group, for clone3; -1 when there is none.
  int v2Directory = -1;
  // Its slot in procs: the child skips that write when clone3 made it there.
  int v2Slot = -1;
  // Set by the parent when the start failed at a group: its slot, the status
  // and the errno (the child only reads the fields above).
  int failedSlot = -1;
  int32_t failedStatus = 0;
  int32_t failedErrno = 0;
};

// A failed join travels on the exec-outcome pipe in place of a plain errno:
// this flag, the group's slot and the errno.
inline constexpr int32_t kCgroupFailureFlag = 1 << 30;
inline constexpr int32_t CgroupFailure(int slot, int err) {
  return kCgroupFailureFlag | (slot << 16) | (err & 0xffff);
}
// True when `sysErr` is a failed join: it is replaced by the errno, *slot gets
// the group's slot.
inline bool TakeCgroupFailure(int32_t* sysErr, int* slot) {
  if ((*sysErr & kCgroupFailureFlag) == 0 || *sysErr < 0) return false;
  *slot = (*sysErr >> 16) & 0xff;
  *sysErr &= 0xffff;
  return true;
}

// clone3's errors that mean it cannot be used here at all (a kernel without
// it or without CLONE_INTO_CGROUP, a filter): the child then joins by writing.
inline constexpr int kClone3Refusals[] = {38 /* ENOSYS */, 22 /* EINVAL */, 7 /* E2BIG */, 1 /* EPERM */};

// The status of a group that refused: lack of rights, the group's task
// maximum, anything else.
inline int32_t CgroupFailureStatus(int err) {
  if (err == 13 /* EACCES */ || err == 1 /* EPERM */) return 14;    // PROC_ACCESS_DENIED
  if (err == 11 /* EAGAIN */ || err == 12 /* ENOMEM */) return 13;  // PROC_OUT_OF_MEMORY
  return 10;                                                        // PROC_SYSTEM_ERR
}

// In the child, first of all: its id into every group's cgroup.procs but the
// v2 one when clone3 already made it there (`madeInV2`). 0, or the
// CgroupFailure of the first that refused.
NP_HIDDEN int32_t ChildJoinCgroups(const CgroupJoin& join, bool madeInV2);
// The same, and on a refusal the report on `writeEnd` and the child's end.
NP_HIDDEN void ChildJoinCgroupsOrExit(const CgroupJoin* join, bool madeInV2, int writeEnd);
