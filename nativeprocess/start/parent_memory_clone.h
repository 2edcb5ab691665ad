// A child in the parent's memory: clone with CLONE_VM | CLONE_VFORK on a
// stack of the library's own, which the launch (launch.h), the intermediate
// child of a detached start (child/child_launch.cpp) and the start helper's
// probe (start_helper.cpp) use.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/types.h>

#include <cstddef>

#include "common/export.h"

// A clone that shares the parent's memory and lets the parent go on only
// once the child has exec'd or ended, as the C library's posix_spawn does.
inline constexpr int kSharedMemoryCloneFlags = CLONE_VM | CLONE_VFORK | SIGCHLD;
// The same, telling the watchdog the child's id (see StartWatch).
inline constexpr int kWatchedCloneFlags =
    kSharedMemoryCloneFlags | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;

// A stack for a child made in the parent's memory, with a guard page below
// it; taken for a start and given back once clone has returned (the child
// has then exec'd or exited, or, where clone can only copy, runs on a copy).
// Given-back stacks are kept for the next starts, a few of them: mapping a
// stack, guarding it and unmapping it again cost a third of the parent's own
// work around a start, and the unmapping makes the kernel flush the view of
// the server's memory on every processor that runs one of its threads. One
// kept stack serves any number of starts one after the other; starts made at
// once map what they do not find.
// Room for the deepest step of the child with its trace lines (about 4 KB a
// line, 2 KB more for an entry or exit line, 4 KB for a redirect name) and a
// signal frame.
constexpr size_t kChildStackSize = size_t{128} * 1024;
inline constexpr int kKeptChildStacks = 4;

struct ChildStack {
  void* base = MAP_FAILED;
  size_t length = 0;
  size_t guard = 0;
  ChildStack() = default;
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;
  // Gives the stack back (kept, or unmapped when enough are kept).
  ~ChildStack();
  // False with errno set.
  bool Map();
  // Where the stack begins: it grows down.
  void* Top() const { return static_cast<char*>(base) + length; }
  // Its lowest word, right above the guard page, holds the child's mark
  // (MarkInExec); Map starts it at 0.
  int* InExecMark() const { return reinterpret_cast<int*>(static_cast<char*>(base) + guard); }
};

// clone3 on a stack of the caller's (shared memory) or without one (a copy,
// as fork): runs child(argument) in the new process and returns in the parent
// the child's id, or -errno. Only where the processor has the trampoline
// (x86-64, kHaveClone3); elsewhere -ENOSYS.
extern "C" NP_HIDDEN long Clone3(void* args, size_t size, int (*child)(void*), void* argument);
#if defined(__x86_64__)
inline constexpr bool kHaveClone3 = true;
#else
inline constexpr bool kHaveClone3 = false;
#endif

// RunInParentMemory on a stack the caller has mapped; `watched` receives the
// child's id for the watchdog (null: not watched).
NP_HIDDEN pid_t CloneOnStack(int (*child)(void*), void* argument, const ChildStack& stack,
                             sigset_t* callersMask, pid_t* watched, int extraFlags, int* err);

// Runs child(argument) on a stack of its own in the caller's memory, as a
// start makes its child (clone with CLONE_VM | CLONE_VFORK), and returns
// once the child has exec'd or exited: its id, or -1 with the errno of what
// failed in *err. Every signal is blocked in the calling thread meanwhile;
// *callersMask receives the mask it had, for the child to restore. The
// caller's mask and errno are as they were.
extern "C" NP_HIDDEN pid_t RunInParentMemory(int (*child)(void*), void* argument, sigset_t* callersMask,
                                             int* err);
