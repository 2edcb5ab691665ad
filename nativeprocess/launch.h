// The making of a child: the only place where this library clones or forks
// for a start. The ways and when each is used are described in launch.cpp.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/types.h>

#include <cstdint>

#include "../common/export.h"
#include "child_trace.h"
#include "start_plan.h"

struct StartWatch;

// A clone that shares the parent's memory and lets the parent go on only
// once the child has exec'd or ended, as the C library's posix_spawn does.
inline constexpr int kSharedMemoryCloneFlags = CLONE_VM | CLONE_VFORK | SIGCHLD;
// The same, telling the watchdog the child's id (see StartWatch).
inline constexpr int kWatchedCloneFlags =
    kSharedMemoryCloneFlags | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;

// What a child needs, prepared by the parent and kept on its stack; a child
// made in the parent's memory only reads it (apart from grandchildPidfd).
struct SharedLaunch {
  const ChildPlan* plan = nullptr;
  bool attached = true;
  LocalTrace trace{};
  sigset_t parentMask{};  // the calling thread's, restored in the child
  int writeEnd = -1;      // the exec-outcome pipe's
  int* inExec = nullptr;  // in the stack of the child that execs: see MarkInExec
  bool execSeen = false;  // the parent found it marked once clone had returned
  bool timedOut = false;  // the watchdog killed the child
  // The start helper: its descriptor, and its argument vector and
  // environment (the plan); -1 when the child runs the steps itself.
  int helperFd = -1;
  char** helperArgv = nullptr;
  char** helperEnvp = nullptr;
  // The intermediate child of a detached start: both ends of the
  // exec-outcome pipe and of the pipe that carries the grandchild's id.
  const int32_t* outcomeFds = nullptr;
  const int32_t* pidFds = nullptr;
  void* grandchildStack = nullptr;
  StartWatch* watch = nullptr;
  // A pidfd of the grandchild, taken by the intermediate child while the
  // grandchild is still its child (so the id is still the grandchild's); the
  // intermediate shares the parent's descriptor table, so it is the
  // parent's. -1: none.
  int grandchildPidfd = -1;

  // --- Control groups ---
  // clone3 made the child inside the v2 group (the child then skips that
  // group's write); the parent sets it before the clone, the child reads it.
  bool madeInCgroup = false;
  // clone3 was refused for the group itself (not for want of clone3): the
  // start fails naming the group.
  bool cgroupCloneFailed = false;
};

// Makes the child of a start (for a detached start, the intermediate child
// that makes the grandchild) in whichever way the start calls for, and
// returns in the parent only: the child's id, or -1 with *err the errno of
// what failed. On return `launch` tells whether the child was seen to exec
// and whether the watchdog killed it.
NP_HIDDEN pid_t LaunchChild(SharedLaunch* launch, PlanStorage* storage, int64_t deadline, int* err);

// Runs child(argument) on a stack of its own in the caller's memory, as a
// start makes its child (clone with CLONE_VM | CLONE_VFORK), and returns
// once the child has exec'd or exited: its id, or -1 with the errno of what
// failed in *err. Every signal is blocked in the calling thread meanwhile;
// *callersMask receives the mask it had, for the child to restore. The
// caller's mask and errno are as they were.
extern "C" NP_HIDDEN pid_t RunInParentMemory(int (*child)(void*), void* argument, sigset_t* callersMask,
                                             int* err);
