// Supervision, signals and release of the processes Java knows by a record.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/unix_process_logger.h"
#include "common/sys_calls.h"
#include "start/unix_process.h"
#include "supervise/proc_stat.h"

// A child of this process is watched through waitpid, which yields its exit
// status once. Any other process (adopted by id, the current process, or a
// child whose status was collected elsewhere) can only be probed with the null
// signal; its exit code is never learned. stateLock is taken for one short
// read or update at a time and never across waitpid, kill or sleep.

namespace {

constexpr int32_t kSleepInterval = 2;  // seconds between the polls of a wait

int32_t ReadState(ProcessRecord* record) {
  MutexLock lock(&record->stateLock);
  return record->state;
}

// Decodes a collected wait status into the record (stateLock held). False
// when the status shows neither an exit nor a signal (stopped, continued).
bool RecordEnd(ProcessRecord* record, int status) {
  if (WIFEXITED(status)) {
    record->exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    record->exitCode = WTERMSIG(status);
  } else {
    return false;
  }
  record->state = 0;
  return true;
}

// Once we have collected a child's exit status its id is free, and the
// system may already have given it to another process: a signal sent by id
// would reach that one. Such a record is never signalled again.
bool ReapedByUs(ProcessRecord* record) {
  const bool reaped = WasReaped(record);
  if (reaped) {
    process_log("Process (PID): [%s] has ended and its exit status was collected.  Not signaling it.\n",
                record->pid);
  }
  return reaped;
}

// kill(), repeated while a signal interrupts it: 0 when the call succeeded,
// else the errno of the last call.
int SendSignal(pid_t pid, int signal) {
  return RetryOnEintr([&] { return kill(pid, signal); }) == 0 ? 0 : errno;
}

// A signal failed for another reason than the process being gone: that
// matters only while the process still runs. When the ping cannot tell
// either (another user's process refuses the null signal just as it refused
// this one), nothing was signalled, and that is reported, not hidden.
int32_t ConfirmRefusedSignal(ProcessRecord* record, int signalErr, int32_t* sysErr) {
  process_log("Signal to process (PID): [%s] failed.  Errno: [%d].  Checking whether it still runs.\n",
              record->pid, signalErr);
  if (unix_PingProcess(record, sysErr) != PROC_SUCCESS) {
    process_log("Process (PID): [%s] could not be checked either.  Reporting the signal's errno: [%d]\n",
                record->pid, signalErr);
    *sysErr = signalErr;
    return PROC_SYSTEM_ERR;
  }
  if (ReadState(record) != 0) {
    *sysErr = signalErr;
    return PROC_SYSTEM_ERR;
  }
  return PROC_SUCCESS;
}

// Terminate and thread-dump request: the signal, then the check of a refusal.
int32_t SignalUnlessEnded(ProcessRecord* record, int signal, int32_t* sysErr) {
  const int err = SendSignal(atoi(record->pid), signal);
  const int32_t result =
      (err == 0 || err == ESRCH) ? PROC_SUCCESS : ConfirmRefusedSignal(record, err, sysErr);
  if (result == PROC_SUCCESS) *sysErr = 0;
  return result;
}

}  // namespace

char unix_ReadProcState(int32_t pid) {
  ProcStat stat;
  return ReadProcStat(pid, &stat) == 0 ? stat.state : 0;
}

int32_t unix_PingProcess(ProcessRecord* record, int32_t* sysErr) {
  const pid_t pid = atoi(record->pid);
  TraceScope trace("unix_PingProcess()");

  int status = 0;
  pid_t waited = 0;
  int err = 0;
  do {
    process_log("In ping, checking process: [%d]\n", pid);
    errno = 0;
    waited = waitpid(pid, &status, WNOHANG);
    err = errno;
  } while (waited == -1 && err == EINTR);
  *sysErr = err;
  if (err == 0 && waited == -1) process_log("Screwball case on Linux.  No error, yet waitpid returned -1\n");

  if (waited == pid) {
    if (WIFEXITED(status) || WIFSIGNALED(status)) MarkReaped(record);
    MutexLock lock(&record->stateLock);
    if (!RecordEnd(record, status)) record->state = 1;
    *sysErr = 0;
    return PROC_SUCCESS;
  }
  // waited 0: our child, still running. ECHILD (or the odd -1 without an
  // errno): not our child, or its status was collected already.
  const bool notOurChild = err == ECHILD || (waited == -1 && err == 0);
  if (waited != 0 && !notOurChild) {
    process_log(
        "Exiting unix_PingProcess with PROC_SYSTEM_ERR with no conditions met.  Errno: [%d].  waitResult: "
        "[%d]\n",
        *sysErr, waited);
    return PROC_SYSTEM_ERR;
  }

  errno = 0;
  const int probe = RetryOnEintr([&] { return kill(pid, 0); });
  const int probeErr = errno;
  process_log("In Ping NOEXIT Handler.  Kill [with sig 0] returned: [%d].  Errno: [%d]\n", probe, probeErr);
  if (probe != 0 && probeErr != ESRCH) {
    *sysErr = probeErr;
    process_log("Exiting unix_PingProcess with PROC_SYSTEM_ERR.  Errno: [%d].  waitResult: [%d]\n", probeErr,
                waited);
    return PROC_SYSTEM_ERR;
  }

  bool exists = probe == 0;
  if (exists && notOurChild) {
    // The null signal reaches a zombie too. A process that has ended but whose
    // parent has not collected it (an orphan under an init that does not
    // reap) would otherwise run forever in our eyes.
    const char procState = unix_ReadProcState(pid);
    if (procState == 'Z' || procState == 'X') {
      process_log("Process (PID): [%d] has ended but was not collected by its parent (state [%c]).\n", pid,
                  procState);
      exists = false;
    }
  }
  // Never block on the lock: a busy lock means another thread is updating
  // the record right now, and this finding is simply dropped.
  if (pthread_mutex_trylock(&record->stateLock) == 0) {
    record->state = exists ? 1 : 0;
    pthread_mutex_unlock(&record->stateLock);
  }
  *sysErr = 0;
  process_log("Exiting unix_PingProcess with PROC_SUCCESS\n");
  return PROC_SUCCESS;
}

int32_t unix_WaitForProcessTermination(ProcessRecord* record, int32_t* sysErr) {
  TraceScope trace("unix_WaitForTermination()");
  const pid_t pid = atoi(record->pid);
  process_log("In wait for termination, check process (PID):  [%d]\n", pid);

  int status = 0;
  pid_t waited = 0;
  int err = 0;
  do {
    errno = 0;
    waited = waitpid(pid, &status, 0);
    err = errno;
    process_log(
        "In wait for termination.  Wait over for process (PID): [%d].  Errno: [%d].  WaitResult: [%d]\n", pid,
        err, waited);
  } while (waited == -1 && err == EINTR);

  if (waited == pid) {
    if (WIFEXITED(status) || WIFSIGNALED(status)) MarkReaped(record);
    MutexLock lock(&record->stateLock);
    RecordEnd(record, status);
    record->state = 0;
    *sysErr = 0;
    return PROC_SUCCESS;
  }
  if (err == ECHILD) {
    // Not our child, or another thread collected the status first: poll.
    process_log("In ECHILD Handler for wait for termination.  Recieved ECHILD for process (PID): [%d]\n",
                pid);
    return unix_WaitForProcessTerminationWithTimeout(record, -1, sysErr);
  }
  *sysErr = err;
  return PROC_SYSTEM_ERR;
}

int32_t unix_WaitForProcessTerminationWithTimeout(ProcessRecord* record, int32_t timeoutSeconds,
                                                  int32_t* sysErr) {
  TraceScope trace("unix_WaitForTerminationWithTimeout()");
  *sysErr = 0;
  process_log("In wait for termination with timeout, check process (PID):  [%s]\n", record->pid);

  // Time is the sum of the requested sleeps, not a clock reading.
  int32_t running = 1;
  int64_t elapsed = 0;
  while (running != 0 && (timeoutSeconds == -1 || elapsed < timeoutSeconds)) {
    const int32_t pingStatus = unix_PingProcess(record, sysErr);
    if (pingStatus != PROC_SUCCESS) {
      process_log("unix_PingProcess no longer returning PROC_SUCCESS.  Exiting with Ping Status: [%d]\n",
                  pingStatus);
      return pingStatus;
    }
    running = ReadState(record);
    if (running == 0) break;
    int64_t nap = kSleepInterval;
    if (timeoutSeconds != -1 && timeoutSeconds - elapsed < kSleepInterval) nap = timeoutSeconds - elapsed;
    process_log("Time to sleep: [%d].  Timeout seconds is: [%d].  SLEEP_INTERVAL is: [%d]\n",
                static_cast<int>(nap), timeoutSeconds, kSleepInterval);
    sleep(static_cast<unsigned>(nap));  // cut short by a signal: not resumed, counted in full
    elapsed += nap;
  }
  return running == 0 ? PROC_SUCCESS : PROC_STILL_ACTIVE;
}

int32_t unix_GetProcessExitCode(ProcessRecord* record, int32_t* sysErr) {
  *sysErr = 0;
  TraceScope trace("unix_GetProcessExitCode()");
  const int32_t pingStatus = unix_PingProcess(record, sysErr);
  if (pingStatus != PROC_SUCCESS) return pingStatus;
  return ReadState(record) != 0 ? PROC_STILL_ACTIVE : PROC_SUCCESS;
}

int32_t unix_AdoptProcess(ProcessRecord* record, int32_t* sysErr) {
  TraceScope trace("unix_AdoptProcess()");
  process_log("In AdoptProcess, calling existance check on Process (PID): [%s]\n", record->pid);
  const int32_t pingStatus = unix_PingProcess(record, sysErr);
  if (pingStatus != PROC_SUCCESS) return pingStatus;
  *sysErr = 0;
  return ReadState(record) == 1 ? PROC_SUCCESS : PROC_HAS_EXITED;
}

int32_t unix_StopProcess(ProcessRecord* record, int32_t* sysErr) {
  TraceScope trace("unix_StopProcess()");
  if (ReapedByUs(record)) {
    *sysErr = 0;
    return PROC_SUCCESS;
  }
  process_log("Signaling process: %s with SIGTERM\n", record->pid);
  return SignalUnlessEnded(record, SIGTERM, sysErr);
}

int32_t unix_KillProcess(ProcessRecord* record, int32_t* sysErr) {
  *sysErr = 0;
  TraceScope trace("unix_KillProcess()");
  if (ReapedByUs(record)) return PROC_SUCCESS;
  process_log("Signaling process: [%s] with SIGKILL\n", record->pid);
  const int err = SendSignal(atoi(record->pid), SIGKILL);
  if (err == 0 || err == ESRCH) return PROC_SUCCESS;
  *sysErr = err;
  return err == EPERM ? PROC_ACCESS_DENIED : PROC_SYSTEM_ERR;
}

int32_t unix_GenerateJVMThreadDump(ProcessRecord* record, int32_t* sysErr) {
  TraceScope trace("unix_GenerateJVMThreadDump()");
  if (ReapedByUs(record)) {
    *sysErr = 0;
    return PROC_SUCCESS;
  }
  return SignalUnlessEnded(record, SIGQUIT, sysErr);
}
