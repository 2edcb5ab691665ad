// The first moments of a child of the launch: what it runs before the
// child's steps, or instead of them when the start helper prepares it.
#include "child/child_launch.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

#include "base/linux_getpid.h"
#include "base/status_codes.h"
#include "child/cgroup_join.h"
#include "child/child_steps.h"
#include "child/exec_report.h"
#include "start/parent_memory_clone.h"
#include "start/start_watchdog.h"

namespace {

// A child made in the parent's memory that hands its preparation to the
// helper. Every signal stays blocked until the exec, which gives every caught
// one its default action; the helper restores the parent's mask. Only the
// write end crosses the exec.
[[noreturn]] void ExecStartHelper(const SharedLaunch& launch) {
  const std::span<const PlacedDescriptor> placed = launch.plan->additions.descriptors;
  const int writeEnd = ChildKeepOnlyOwnDescriptors(launch.writeEnd, std::array{launch.helper.fd}, placed);
  fcntl(writeEnd, F_SETFD, 0);
  ChildKeepSourcesAcrossExec(placed);
  syscall(SYS_execveat, launch.helper.fd, "", launch.helper.argv, launch.helper.envp, AT_EMPTY_PATH);
  WriteExecOutcome(writeEnd, errno, PROC_SYSTEM_ERR);
  _exit(kFailedChildExit);
}

// The intermediate child's one message: the grandchild's id, or the errno of
// the failed making of the grandchild, negated (no id is negative).
void WriteGrandchildId(int fd, pid_t grandchild, int err) {
  const int32_t message = grandchild == -1 ? -err : grandchild;
  [[maybe_unused]] const ssize_t written = write(fd, &message, sizeof message);
}

// The intermediate child's end: it tells the parent the grandchild's id (or
// why the grandchild could not be made) and exits.
[[noreturn]] void ReportGrandchild(pid_t grandchild, int err, const int32_t outcome[2],
                                   const int32_t pids[2]) {
  WriteGrandchildId(pids[1], grandchild, err);
  CloseInChild(pids[0]);
  CloseInChild(pids[1]);
  CloseInChild(outcome[0]);
  CloseInChild(outcome[1]);
  _exit(grandchild == -1 ? kFailedChildExit : 0);
}

}  // namespace

// The child made in the parent's memory (clone's start routine). Its own id
// is asked of the system; the cached main process id is the parent's.
int RunSharedMemoryChild(void* argument) {
  const auto& launch = *static_cast<const SharedLaunch*>(argument);
  // Into its groups before anything else (the helper then runs in them); the
  // grandchild of a detached start was born in them.
  if (launch.attached)
    ChildJoinCgroupsOrExit(launch.plan->additions.cgroups, launch.madeInCgroup, launch.writeEnd);
  if (launch.helper.fd != -1) ExecStartHelper(launch);
  const int writeEnd = ChildKeepOnlyOwnDescriptors(launch.writeEnd, {}, launch.plan->additions.descriptors);
  // A signal that arrives before the exec must not run one of the parent's
  // handlers (the JVM's) in a child that runs in the parent's memory.
  if (!launch.handlersCleared) ChildResetCaughtSignals();
  ChildSetSignalMask(&launch.parentMask);
  const ChildTrace trace{launch.trace};
  trace.Line("Process ID being reset for Linux after FORK.  Pid is: %d\n",
             static_cast<int>(syscall(SYS_getpid)));
  RunChildSteps(*launch.plan, writeEnd, launch.attached, trace, launch.inExec);
}

// The child made by fork: it has a copy of everything. Before anything that
// could block it puts the signal handlers it copied back to their defaults
// (a signal from the user it is about to become must not run the server's
// handlers in a copy of the server's memory) and lets go of the parent's
// descriptors; the cached main process id is reset for it (the fork handler
// gave it a lock of its own), and its own id is asked of the system, as in
// a child in the parent's memory. An attached one joins its control groups
// first (`madeInCgroup`: clone3 made it in the v2 one).
[[noreturn]] void RunForkedChild(const ChildPlan& plan, int writeEnd, bool attached, const LocalTrace& state,
                                 const sigset_t* mask, bool madeInCgroup) {
  ChildResetCaughtSignals();
  ChildSetSignalMask(mask);
  if (attached) ChildJoinCgroupsOrExit(plan.additions.cgroups, madeInCgroup, writeEnd);
  writeEnd = ChildKeepOnlyOwnDescriptors(writeEnd, {}, plan.additions.descriptors);
  linux_reset_pid();
  const ChildTrace trace{state};
  trace.Line("Process ID being reset for Linux after FORK.  Pid is: %d\n",
             static_cast<int>(syscall(SYS_getpid)));
  RunChildSteps(plan, writeEnd, attached, trace, nullptr);
}

// Lives only to fork the grandchild and tell the parent its id. It runs no
// handler of the parent's (they are reset before anything else, and every
// signal stays blocked); it keeps the two write ends it hands on and lets go
// of every other descriptor.
[[noreturn]] void RunIntermediateChild(const SharedLaunch& launch) {
  ChildResetCaughtSignals();
  ChildJoinCgroupsOrExit(launch.plan->additions.cgroups, launch.madeInCgroup,
                         launch.intermediate.outcomeFds[1]);
  ChildKeepOnlyOwnDescriptors(launch.intermediate.outcomeFds[1], std::array{launch.intermediate.pidFds[1]},
                              launch.plan->additions.descriptors);
  const pid_t grandchild = fork();
  const int err = errno;
  if (grandchild == 0) {
    RunForkedChild(*launch.plan, launch.intermediate.outcomeFds[1], false, launch.trace, &launch.parentMask);
  }
  ReportGrandchild(grandchild, err, launch.intermediate.outcomeFds, launch.intermediate.pidFds);
}

// The intermediate child made in the parent's memory (clone's start
// routine). It makes the grandchild the same way, so that neither copies the
// parent, and reports once the grandchild has exec'd (its program, or the
// start helper) or ended: clone returns only then, and the watchdog bounds
// that. It shares the parent's descriptor table, so it closes nothing; the
// grandchild gets a copy of the table and lets go of it first. It keeps every
// signal blocked and runs no handler; it writes no trace.
int RunSharedMemoryIntermediate(void* argument) {
  auto* launch = static_cast<SharedLaunch*>(argument);
  ChildJoinCgroupsOrExit(launch->plan->additions.cgroups, launch->madeInCgroup,
                         launch->intermediate.outcomeFds[1]);
  pid_t* slot = &launch->intermediate.watch->grandchild;
  const pid_t grandchild = clone(RunSharedMemoryChild, launch->intermediate.grandchildStack,
                                 kWatchedCloneFlags, launch, slot, nullptr, slot);
  if (grandchild == -1) {
    WriteGrandchildId(launch->intermediate.pidFds[1], grandchild, errno);
    _exit(kFailedChildExit);
  }
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, grandchild, 0));
  std::atomic_ref<int>(launch->intermediate.grandchildPidfd).store(pidfd, std::memory_order_release);
  WriteGrandchildId(launch->intermediate.pidFds[1], grandchild, 0);
  _exit(0);
}
