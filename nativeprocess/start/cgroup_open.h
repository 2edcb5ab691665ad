// The parent's side of a child's control groups: the directories opened
// before the child is made (what the child does with them is
// child/cgroup_join.h; a child made inside its v2 group by clone3 is
// launch.cpp's).
#pragma once

#include "child/cgroup_join.h"
#include "common/export.h"

// The parent's part: opens `count` group directories. 0, or the errno of the
// first that failed with its index in *failed (a missing directory, one that
// is no control group: ENOTDIR). Every descriptor is closed by CloseCgroupJoin.
NP_HIDDEN int OpenCgroupJoin(const char* const* directories, int count, CgroupJoin* join, int* failed);
NP_HIDDEN void CloseCgroupJoin(CgroupJoin* join);
