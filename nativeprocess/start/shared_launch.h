// What the parent hands to the child of a launch (launch.h), kept apart from
// the launch so that the child's side (child/child_launch.h) reads it without
// the code that makes the child.
#pragma once

#include <signal.h>

#include <cstdint>

#include "child/child_trace.h"
#include "start/launch_choice.h"
#include "start/start_plan.h"

struct StartWatch;

// The child that execs the start helper (the helper way): the helper's
// descriptor, and its argument vector and environment (the plan). fd -1:
// the child runs the steps itself.
struct HelperExec {
  int fd = -1;
  char** argv = nullptr;
  char** envp = nullptr;
};

// The intermediate child of a detached start: both ends of the exec-outcome
// pipe and of the pipe that carries the grandchild's id, and, made in the
// parent's memory, the grandchild's stack and the watch that times it.
struct IntermediateLaunch {
  const int32_t* outcomeFds = nullptr;
  const int32_t* pidFds = nullptr;
  void* grandchildStack = nullptr;
  StartWatch* watch = nullptr;
  // A pidfd of the grandchild, taken by the intermediate child while the
  // grandchild is still its child (so the id is still the grandchild's); the
  // intermediate shares the parent's descriptor table, so it is the
  // parent's. -1: none.
  int grandchildPidfd = -1;
};

// What the parent learns of the launch once the child is made.
struct LaunchOutcome {
  LaunchChoice used{LaunchWay::kFork, LaunchReason::kForkAsked};  // the way the child was made
  bool execSeen = false;                                          // marked once clone had returned
  bool timedOut = false;                                          // the watchdog killed the child
  // clone3 was refused for the group itself (not for want of clone3): the
  // start fails naming the group.
  bool cgroupCloneFailed = false;
};

// What a child needs, prepared by the parent and kept on its stack; a child
// made in the parent's memory only reads it (apart from the grandchild's
// pidfd).
struct SharedLaunch {
  const ChildPlan* plan = nullptr;
  bool attached = true;
  LocalTrace trace{};
  sigset_t parentMask{};  // the calling thread's, restored in the child
  int writeEnd = -1;      // the exec-outcome pipe's
  int* inExec = nullptr;  // in the stack of the child that execs: see MarkInExec
  // clone3 made the child inside the v2 group (the child then skips that
  // group's write); the parent sets it before the clone, the child reads it.
  bool madeInCgroup = false;
  // clone3 made the child with every caught signal back at its default
  // (CLONE_CLEAR_SIGHAND), so the child skips its own reset; likewise set
  // before the clone. The grandchild of a detached start copies the
  // intermediate child's handlers, so it holds for the grandchild too.
  bool handlersCleared = false;
  HelperExec helper{};
  IntermediateLaunch intermediate{};  // a detached start's only
  LaunchOutcome outcome{};            // the parent's only
};
