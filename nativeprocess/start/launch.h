// The making of a child: the only place where this library clones or forks
// for a start. The ways and when each is used are described in launch.cpp.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/types.h>

#include <cstdint>

#include "common/export.h"
#include "start/parent_memory_clone.h"
#include "start/shared_launch.h"
#include "start/start_plan.h"

// Makes the child of a start (for a detached start, the intermediate child
// that makes the grandchild) in whichever way the start calls for, and
// returns in the parent only: the child's id, or -1 with *err the errno of
// what failed. On return `launch` tells whether the child was seen to exec
// and whether the watchdog killed it.
NP_HIDDEN pid_t LaunchChild(SharedLaunch* launch, PlanStorage* storage, int64_t deadline, int* err);
