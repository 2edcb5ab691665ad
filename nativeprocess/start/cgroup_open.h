// The parent's side of a child's control groups: the directories opened
// before the child is made, and clone3 for a child made inside its v2 group
// (what the child does with them is child/cgroup_join.h).
#pragma once

#include <cstddef>

#include "child/cgroup_join.h"
#include "common/export.h"

// The parent's part: opens `count` group directories. 0, or the errno of the
// first that failed with its index in *failed (a missing directory, one that
// is no control group: ENOTDIR). Every descriptor is closed by CloseCgroupJoin.
NP_HIDDEN int OpenCgroupJoin(const char* const* directories, int count, CgroupJoin* join, int* failed);
NP_HIDDEN void CloseCgroupJoin(CgroupJoin* join);

// clone3 on a stack of the caller's (shared memory) or without one (a copy,
// as fork): runs child(argument) in the new process and returns in the parent
// the child's id, or -errno. Only where the processor has the trampoline
// (x86-64); elsewhere -ENOSYS, and the child joins by writing.
extern "C" NP_HIDDEN long CgroupClone3(void* args, size_t size, int (*child)(void*), void* argument);
