// The child's steps: everything a started child does between its making and
// the exec of its program, the same however the child was made (a fork, a
// child in the parent's memory, or the start helper in its own memory).
//
// What may run here: system calls (raw or through the C library's thin
// wrappers), the string and formatting functions of the trace, and nothing
// that allocates, locks, looks anything up or installs a signal handler.
// A child in its parent's memory shares the parent's heap, locks and signal
// handlers (a preloaded library such as libjsig keeps its tables there), and a
// forked child of a threaded JVM holds copies of locks nobody will release.
// The build checks the undefined symbols of this file's object against an
// allow-list (tests/child_symbols).
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <cstdint>
#include <span>

#include "child/child_bounds.h"
#include "child/child_trace.h"
#include "common/export.h"

// The user and group the child is to run as, looked up by the parent before
// the child is made: a lookup in the child could block on a lock that another
// thread of the parent held at the fork. A lookup that found nothing (or
// failed) is reported by the child at the step that needs the id, as if it
// had looked it up there.
struct CgroupJoin;

struct ChildIdentity {
  bool forcePrimaryGroup;  // __JNI_PROCESS_DISABLE_FORCEGROUP not defined
  bool groupFound;
  gid_t groupId;
  bool userFound;
  uid_t userId;
  gid_t userPrimaryGroupId;
};

// A descriptor the child is to have at number `target`. `source` is a
// descriptor of the parent, which the child inherits under the same number,
// or, below zero, ChildsOwn(n): the child's own descriptor n once its
// standard streams are in place (standard error onto standard output).
struct PlacedDescriptor {
  int target;
  int source;
};
inline constexpr int ChildsOwn(int n) { return -1 - n; }
// At most this many descriptors are placed in one start: the child keeps its
// bookkeeping on its own stack.
inline constexpr size_t kMaxPlacedDescriptors = 64;

// What a start of the public API asks beyond the record's attributes; a
// start of the raw glue leaves it empty, and the child does exactly what it
// did before.
struct ChildAdditions {
  // Sorted by target, no target twice. Every other descriptor from 3 up is
  // closed before the exec, as always.
  std::span<const PlacedDescriptor> descriptors{};
  bool newSession = false;  // setsid in place of the process-group step
  ChildBounds bounds{};     // limits and privileges, around the credential change

  // --- Control groups (child/cgroup_join.h) ---
  // The groups the child joins before anything else, in the first process
  // the launch makes; null: none. Never reaches the start helper, which runs
  // inside them already.
  CgroupJoin* cgroups = nullptr;
};

// The shell that runs a file the kernel cannot execute, as execvp does.
inline constexpr char kShell[] = "/bin/sh";

// Everything the child needs, prepared by the parent; the child only reads it
// (and fills slot 1 of scriptArgv). Pointers only: who owns the arrays
// depends on how the child was made.
struct ChildPlan {
  // What SetupChildContext gets, as the record holds it.
  const char* workingDirectory = nullptr;
  int64_t priority = 0;
  char* const* stdHandleFiles = nullptr;
  int64_t umask = 0;
  const char* groupName = nullptr;
  const char* userName = nullptr;
  int32_t processGroup = 0;
  ChildIdentity identity{};
  ChildAdditions additions{};

  // What the exec gets.
  const char* executable = nullptr;
  char** cmdLine = nullptr;
  bool envpPresent = false;
  bool mergedHasEnvironment = false;  // whether putenv would have left an environ
  // The program's environment; null: environ as the child finds it (a forked
  // child, since another thread may replace the array between the
  // preparation and the fork).
  char** environment = nullptr;
  char** candidates = nullptr;  // the names to hand to execve, in order
  bool searchPath = false;      // a bare name: go on along PATH after a miss
  int noCandidateErrno = 0;     // what execvp fails with when there is no name to try
  char** scriptArgv = nullptr;  // kShell, the name tried, cmdLine[1..]
};

// Where the child's trace lines go.
struct ChildTrace {
  LocalTrace state{};

  __attribute__((format(printf, 2, 3))) void Line(const char* format, ...) const;
  void Entry(const char* name) const { process_log_local_entryexit(&state, 1, name); }
  void Exit(const char* name) const { process_log_local_entryexit(&state, 0, name); }
  bool Enabled() const { return state.enabled != 0; }
};

// What a child does first, before any step that can block: its exec-outcome
// write end is moved above the standard descriptors (0 to 2 are about to be
// redirected) and every other descriptor from 3 up is closed, those in
// `alsoKeep` (at most two) excepted. A descriptor of the parent that stayed open here would
// be kept by a child whose preparation blocks: another start's exec-outcome
// write end, whose parent would then wait for an end of file that never
// comes. Returns the write end's number. The sources of `placed` are kept
// as well: the child places them later.
NP_HIDDEN int ChildKeepOnlyOwnDescriptors(int writeEnd, std::span<const int> alsoKeep = {},
                                          std::span<const PlacedDescriptor> placed = {});
// For a child that execs the start helper: the sources of `placed` lose
// their close-on-exec flag, so that they reach the helper, which places them.
NP_HIDDEN void ChildKeepSourcesAcrossExec(std::span<const PlacedDescriptor> placed);

// Puts every caught signal back to its default action (ignored ones stay
// ignored, as across an exec), with the system call itself: the C library's
// sigaction may be replaced by a preloaded library whose tables live in the
// parent's memory.
NP_HIDDEN void ChildResetCaughtSignals();
// The calling thread's signal mask, by the system call.
NP_HIDDEN void ChildSetSignalMask(const sigset_t* mask);

// The child of an attached start, or the grandchild of a detached one
// (`attached` false: without the two "Past SetupChildContext" lines). The
// caller has traced the pid line and called ChildKeepOnlyOwnDescriptors.
// `inExec`, when not null, is a word of the child's own stack that it sets
// while it is in the exec (see the launch).
[[noreturn]] NP_HIDDEN void RunChildSteps(const ChildPlan& plan, int writeEnd, bool attached,
                                          const ChildTrace& trace, int* inExec);

// Closes a descriptor of the child, repeating an interrupted close: the
// child has a single thread, so the number cannot have gone to anybody else
// in between.
NP_HIDDEN void CloseInChild(int fd);

// The child's report of a failure on the exec-outcome pipe: one tagged
// record in one write (exec_report.h; the parent's reading is
// ReadExecOutcome in exec_outcome.h).
extern "C" NP_HIDDEN void WriteExecOutcome(int fd, int32_t sysErr, int32_t status);

// priority - current - 20 in 32-bit arithmetic that wraps, from the low 32
// bits of the priority.
extern "C" NP_HIDDEN int32_t ChildNiceIncrement(int64_t priority, int32_t current);

#ifdef NP_TESTING
NP_PRIVATE int32_t SetupChildStdHandles(const char* workingDirectory, char* const* stdHandleFiles,
                                        const ChildTrace* trace, int32_t* sysErr);
NP_PRIVATE int32_t SetupChildContext(const char* workingDirectory, int64_t priority,
                                     char* const* stdHandleFiles, int64_t umask, const char* groupName,
                                     const char* userName, int32_t processGroup,
                                     const ChildIdentity* identity, const ChildTrace* trace, int32_t* sysErr,
                                     const ChildAdditions* additions = nullptr);
// The full name of a redirect, as the standard-handle setup builds it, into a
// buffer of 4098 bytes; false when the name would be too long. A null trace
// traces nothing.
NP_PRIVATE bool BuildRedirectName(const char* workingDirectory, const char* name, char* buffer,
                                  const ChildTrace* trace);
#endif
