// The start time-out of a child that runs in its parent's memory.
//
// Such a child is made with CLONE_VFORK: the starting thread sleeps in clone
// until the child has exec'd or ended, so it cannot time the child's
// preparation itself. One thread of the library does: it sends SIGKILL to a
// child whose start is past its deadline, which ends the child wherever it
// is (stopped, in a killable wait of a file system that stopped answering,
// without room in its signal queue) and so wakes the starting thread. The
// child installs nothing and times nothing itself.
#pragma once

#include <sys/types.h>
#include <cstdint>

#include "common/export.h"

struct StartWatch {
  int64_t deadline = 0;  // CLOCK_MONOTONIC, nanoseconds
  // The id of the process whose preparation is timed, written by the kernel
  // (CLONE_PARENT_SETTID) before that process runs and cleared by it
  // (CLONE_CHILD_CLEARTID) when the process execs or ends: while it is not 0
  // the process is still preparing, and still unreaped (its parent sleeps in
  // clone), so the id cannot belong to anybody else.
  pid_t child = 0;
  pid_t grandchild = 0;
  bool timesGrandchild = false;  // a detached start: the grandchild prepares
  bool fired = false;
  StartWatch* next = nullptr;
};

// Starts timing; false with errno set when the library's watchdog thread
// could not be started (the caller then forks, whose parent times its child
// itself).
NP_HIDDEN bool WatchStart(StartWatch* watch);
// Stops timing; true when the deadline passed and the process was killed.
NP_HIDDEN bool UnwatchStart(StartWatch* watch);

// SIGKILL through a pidfd taken while `slot` still holds `pid`, so that the
// signal reaches that process and no later holder of its id; without pidfds
// (before Linux 5.3, or refused by a filter) a plain kill. False when nothing was sent.
NP_HIDDEN bool KillWhileStillStarting(const pid_t* slot);
