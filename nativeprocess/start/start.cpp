// A start, attached or detached: the parent's side from the plan to the
// exec outcome. The child is made in launch.cpp.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/linux_getpid.h"
#include "base/unix_process_logger.h"
#include "child/cgroup_join.h"
#include "common/sys_calls.h"
#include "start/exec_outcome.h"
#include "start/launch.h"
#include "start/start_plan.h"
#include "start/unix_process.h"

namespace {

constexpr ErrnoStatus kForkErrors[] = {{ENOMEM, PROC_OUT_OF_MEMORY}, {EAGAIN, PROC_OUT_OF_MEMORY}};
constexpr ErrnoStatus kPidPipeErrors[] = {{ENFILE, PROC_OUT_OF_FILE_HANDLES},
                                          {EMFILE, PROC_OUT_OF_FILE_HANDLES}};

void KillAndReap(pid_t pid) {
  RetryOnEintr([&] { return kill(pid, SIGKILL); });
  RetryOnEintr([&] { return waitpid(pid, nullptr, 0); });
}

// After a time-out of a detached start: the grandchild is no child of ours,
// and once it has ended its id may be anybody's. Through a pidfd (taken by
// the intermediate child while the grandchild was still its child, or by the
// parent as soon as it had the id) the signal reaches the grandchild or
// nobody. Without one (no pidfds here): the grandchild holds the exec-outcome
// write end until it execs or ends, and every process that this library
// makes lets go of it first; so while the pipe stays silent, the grandchild
// is still preparing, and a pidfd taken then is its own.
void KillTimedOutGrandchild(pid_t grandchild, int grandchildPidfd, int readEnd) {
  if (grandchildPidfd != -1) {
    syscall(SYS_pidfd_send_signal, grandchildPidfd, SIGKILL, nullptr, 0);
    return;
  }
  if (grandchild <= 0) return;
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, grandchild, 0));
  if (pidfd == -1 && errno == ESRCH) return;  // it has ended and been collected
  if (WaitReadable(readEnd, 0) == 0) {
    if (pidfd != -1) {
      syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    } else {
      RetryOnEintr([&] { return kill(grandchild, SIGKILL); });
    }
  }
  if (pidfd != -1) close(pidfd);
}

// The grandchild's id, from the intermediate child of a detached start,
// which reports it at once (or the errno of its failed fork, negated); one
// that does not within the start time-out (a forked one stuck on a lock it
// copied) is killed. The intermediate child is collected either way. 0 when
// the id came, else why not: the intermediate child's errno, the read's,
// ETIMEDOUT, or EPIPE when it ended without a whole message.
int CollectGrandchildId(pid_t intermediate, PipeEnds& pids, int64_t deadline, int32_t* grandchild) {
  CloseOnce(pids.fds[1]);
  int err = ETIMEDOUT;
  const int64_t remaining = deadline - MonotonicNanos();
  // A poll that fails (not a time-out) leaves the blocking read.
  if (WaitReadable(pids.fds[0], remaining < 0 ? 0 : remaining) != 0) {
    int32_t message = 0;
    const ssize_t got = RetryOnEintr([&] { return read(pids.fds[0], &message, sizeof message); });
    if (got == -1) {
      err = errno;
    } else if (got != sizeof message) {
      err = EPIPE;
    } else {
      err = message < 0 ? -message : 0;
      *grandchild = message < 0 ? 0 : message;
    }
  } else {
    RetryOnEintr([&] { return kill(intermediate, SIGKILL); });
  }
  CloseOnce(pids.fds[0]);
  RetryOnEintr([&] { return waitpid(intermediate, nullptr, 0); });
  return err;
}

// When this start runs out of time: a start of the public API may carry a
// time-out of its own (one trace line says so); every other start has the
// library's.
int64_t StartDeadlineOf(const StartAdditions* additions) {
  if (additions == nullptr || additions->startTimeoutMillis <= 0) return StartDeadline();
  process_log("Start time-out of this start: [%lld] ms.\n",
              static_cast<long long>(additions->startTimeoutMillis));
  return MonotonicNanos() + additions->startTimeoutMillis * 1'000'000;
}

// A group the start failed for: its slot, the errno and the status the
// caller will tell.
int32_t RecordCgroupFailure(CgroupJoin* cgroups, int slot, int err, int32_t status) {
  cgroups->failedSlot = slot;
  cgroups->failedErrno = err;
  cgroups->failedStatus = status;
  return status;
}

// A child that could not be made: clone3 refused for its group, or a failed
// clone or fork, told as a failed fork.
int32_t LaunchFailed(const SharedLaunch& launch, PlanStorage* storage, int launchErrno, int32_t* sysErr) {
  *sysErr = launchErrno;
  if (launch.outcome.cgroupCloneFailed) {
    CgroupJoin* cgroups = storage->plan.additions.cgroups;
    RecordCgroupFailure(cgroups, cgroups->v2Slot, launchErrno, CgroupFailureStatus(launchErrno));
    process_log("clone3 into the control group failed.  ERRNO: [%d]\n", launchErrno);
    return cgroups->failedStatus;
  }
  if (launch.attached) {
    storage->ReleaseCmdLine();
    process_log("FORK failed.  ERRNO: [%d]\n", *sysErr);
  }
  return StatusForErrno(kForkErrors, launchErrno, PROC_SYSTEM_ERR);
}

// A detached start's grandchild: its id into the record and *grandchild,
// and a pidfd of it where the intermediate child could not hand one over.
// PROC_SUCCESS, or why not (an intermediate child that could not join its
// groups said why on the exec-outcome pipe).
int32_t TakeGrandchild(pid_t intermediate, PipeEnds& pids, PipeEnds& outcome, int64_t deadline,
                       CgroupJoin* cgroups, UniqueFd* pidfd, ProcessRecord* record, int32_t* grandchild,
                       int32_t* sysErr) {
  if (const int err = CollectGrandchildId(intermediate, pids, deadline, grandchild); err != 0) {
    CloseOnce(outcome.fds[1]);
    int slot = -1;
    if (cgroups != nullptr && ReadExecOutcome(outcome.fds[0], sysErr) != PROC_SUCCESS &&
        TakeCgroupFailure(sysErr, &slot)) {
      return RecordCgroupFailure(cgroups, slot, *sysErr, CgroupFailureStatus(*sysErr));
    }
    *sysErr = err;
    return PROC_SYSTEM_ERR;
  }
  snprintf(record->pid, kPidTextSize, "%d", *grandchild);
  // A forked intermediate child cannot hand over a pidfd: take one at once,
  // while the grandchild has barely started its preparation.
  if (pidfd->fd == -1 && *grandchild > 0)
    pidfd->fd = static_cast<int>(syscall(SYS_pidfd_open, *grandchild, 0));
  return PROC_SUCCESS;
}

// The child's exec outcome, and what a failed or timed-out start leaves
// behind cleaned up.
int32_t AwaitExecOutcome(const StartRequest& request, const SharedLaunch& launch, pid_t child,
                         int32_t grandchild, int grandchildPidfd, PipeEnds& outcome, CgroupJoin* cgroups,
                         int64_t deadline, int32_t* sysErr) {
  *sysErr = 0;
  OutcomeWait how;
  how.execSeen = launch.outcome.execSeen;
  how.timedOut = launch.outcome.timedOut;
  how.deadline = deadline;
  how.keepReadEnd = !launch.attached;
  const int32_t status =
      SplitBoundFailure(WaitForExecOutcome(outcome.fds, sysErr, how),
                        request.additions != nullptr ? request.additions->failedBound : nullptr);
  if (int slot = -1; status != PROC_SUCCESS && cgroups != nullptr && TakeCgroupFailure(sysErr, &slot)) {
    RecordCgroupFailure(cgroups, slot, *sysErr, status);
  }
  if (launch.attached) {
    process_log("WaitForExecOutcome completed.  Return value was: [%d] and sysErr was: [%d]\n", status,
                *sysErr);
    // A child that failed or did not report in time leaves no process behind.
    if (status != PROC_SUCCESS) KillAndReap(child);
  } else if (status == PROC_CREATE_TIMEOUT && !launch.outcome.timedOut) {
    // The grandchild is killed after a time-out (unless the watchdog did that
    // already), but never waited for here.
    KillTimedOutGrandchild(grandchild, grandchildPidfd, outcome.fds[0]);
  }
  CloseOnce(outcome.fds[0]);
  return status;
}

// The one start body. A detached start differs in three places: its child is
// an intermediate one that reports the grandchild's id on a pipe of its own;
// the grandchild, no child of ours, is never waited for; and one that timed
// out is killed through a pidfd, never by an id that may be reused.
int32_t Start(const StartRequest& request, bool attached, ProcessRecord* record, int32_t* sysErr) {
  PlanStorage storage;
  if (const int err = PrepareChildPlan(&storage, request); err != 0) {
    *sysErr = err;
    return PROC_SYSTEM_ERR;
  }

  *sysErr = 0;
  PipeEnds outcome;
  if (InitializePipe(outcome.fds, sysErr) != PROC_SUCCESS) return PROC_SYSTEM_ERR;
  outcome.KeepWriteEndAboveStandardStreams();
  PipeEnds pids;
  if (!attached && pipe2(pids.fds, O_CLOEXEC) == -1) {
    *sysErr = errno;
    return StatusForErrno(kPidPipeErrors, *sysErr, PROC_SYSTEM_ERR);
  }

  // Caches the main process id, so that the child's trace set-up finds it
  // and starts no probe thread there.
  linux_getpid();
  const int64_t deadline = StartDeadlineOf(request.additions);
  SharedLaunch launch;
  launch.plan = &storage.plan;
  // The trace state every kind of child gets (see child_trace.h).
  launch.trace = process_log_child_state();
  launch.attached = attached;
  launch.writeEnd = outcome.fds[1];
  if (!attached) {
    launch.intermediate.outcomeFds = outcome.fds;
    launch.intermediate.pidFds = pids.fds;
  }
  int launchErrno = 0;
  const pid_t child = LaunchChild(&launch, &storage, deadline, &launchErrno);
  if (attached) snprintf(record->pid, kPidTextSize, "%d", static_cast<int>(child));
  if (child == -1) return LaunchFailed(launch, &storage, launchErrno, sysErr);

  CgroupJoin* cgroups = storage.plan.additions.cgroups;
  int32_t grandchild = 0;
  UniqueFd grandchildPidfd(launch.intermediate.grandchildPidfd);
  if (!attached) {
    if (const int32_t status = TakeGrandchild(child, pids, outcome, deadline, cgroups, &grandchildPidfd,
                                              record, &grandchild, sysErr);
        status != PROC_SUCCESS) {
      return status;
    }
  }
  const int32_t status = AwaitExecOutcome(request, launch, child, grandchild, grandchildPidfd.fd, outcome,
                                          cgroups, deadline, sysErr);
  record->state = status == PROC_SUCCESS ? 1 : 0;
  return status;
}

}  // namespace

int32_t unix_CreateProcess(const char* executable, char* const* argv, char* const* envp,
                           const char* workingDirectory, int64_t priority, char* const* stdHandleFiles,
                           int64_t umask, const char* groupName, const char* userName, int32_t processGroup,
                           ProcessRecord* record, int32_t* sysErr) {
  const TraceScope trace("unix_CreateProcess()");
  return Start({executable, argv, envp, workingDirectory, priority, stdHandleFiles, umask, groupName,
                userName, processGroup, nullptr},
               true, record, sysErr);
}

int32_t unix_CreateDetachedProcess(const char* executable, char* const* argv, char* const* envp,
                                   const char* workingDirectory, int64_t priority,
                                   char* const* stdHandleFiles, int64_t umask, const char* groupName,
                                   const char* userName, int32_t processGroup, ProcessRecord* record,
                                   int32_t* sysErr) {
  const TraceScope trace("unix_CreateDetachedProcess()");
  return Start({executable, argv, envp, workingDirectory, priority, stdHandleFiles, umask, groupName,
                userName, processGroup, nullptr},
               false, record, sysErr);
}

int32_t CreateProcessFor(ProcessRecord* record, bool detached, const StartAdditions* additions,
                         int32_t* sysErr) {
  const TraceScope trace(detached ? "unix_CreateDetachedProcess()" : "unix_CreateProcess()");
  return Start({record->executable, record->argv, record->envp, record->workingDirectory, record->priority,
                record->stdHandleFiles, record->umask, record->groupName, record->userName,
                record->processGroup, additions},
               !detached, record, sysErr);
}
