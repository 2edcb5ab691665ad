// The exec-outcome message and the start time-out, the parent's side. The
// child writes a failure as one tagged record (exec_report.h,
// WriteExecOutcome in child_steps.h); end of file without it means that the
// exec succeeded.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <span>

#include "child/exec_report.h"
#include "common/export.h"
#include "common/sys_calls.h"

// Both ends of one pipe in the parent; whatever is still open when the start
// returns is closed.
struct PipeEnds {
  int32_t fds[2] = {-1, -1};
  PipeEnds() = default;
  PipeEnds(const PipeEnds&) = delete;
  PipeEnds& operator=(const PipeEnds&) = delete;
  ~PipeEnds() { CloseBoth(); }
  void CloseBoth() {
    CloseOnce(fds[0]);
    CloseOnce(fds[1]);
  }
  // The child's end must not be a standard descriptor, which the child is
  // about to redirect (a parent whose descriptors 0 to 2 are closed gets its
  // pipes there); the number is settled here because a helper that prepares
  // the child is told it in advance.
  void KeepWriteEndAboveStandardStreams() {
    if (fds[1] > 2) return;
    const int moved = fcntl(fds[1], F_DUPFD_CLOEXEC, 3);
    if (moved == -1) return;
    CloseOnce(fds[1]);
    fds[1] = moved;
  }
};

// How the parent waits for the exec outcome: `execSeen`, the child is known
// to have exec'd (the end of file is not waited for); `timedOut`, the
// watchdog killed it (the wait is over); `deadline`, when the start
// time-out ends (monotonic nanoseconds; 0: the full time-out from now);
// `keepReadEnd`, the caller closes the read end.
struct OutcomeWait {
  bool execSeen = false;
  bool timedOut = false;
  int64_t deadline = 0;
  bool keepReadEnd = false;
};

// The exec-outcome pipe, both ends close-on-exec.
extern "C" NP_HIDDEN int32_t InitializePipe(int32_t fds[2], int32_t* sysErr);
// Closes the write end, waits for the outcome within the start time-out and
// reads it: PROC_SUCCESS for an exec, the child's status and errno for a
// failure, PROC_CREATE_TIMEOUT (ETIMEDOUT) when the time ran out.
extern "C" NP_HIDDEN int32_t WaitForExecOutcome(int32_t fds[2], int32_t* sysErr, const OutcomeWait& how = {});
// The parent's half of the exec-outcome message, read from `fd` in one
// read: PROC_SUCCESS at end of file (sysErr untouched), the child's status
// and errno for its report, PROC_SYSTEM_ERR for a failed read (its errno),
// a short read or one without the tag (see SeeExecReport).
extern "C" NP_HIDDEN int32_t ReadExecOutcome(int fd, int32_t* sysErr);
// What the bytes of one read are: nothing, a report, or neither.
NP_HIDDEN ExecReportSeen SeeExecReport(std::span<const unsigned char> bytes);
// The start time-out in seconds (__JNI_PROCESS_CREATE_TIMEOUT, in minutes,
// never below the default of 2 minutes), with its trace line.
extern "C" NP_HIDDEN int64_t unix_getStartProcessTimeout(void);
// When a start that begins now runs out of time, on the monotonic clock.
NP_HIDDEN int64_t StartDeadline();
// Waits until `fd` is readable (or at end of file): 1, 0 for a time-out, -1
// for a failure with errno. Any descriptor number; an interrupted wait goes
// on with the time that remains.
NP_HIDDEN int WaitReadable(int fd, int64_t timeoutNanos);

#ifdef NP_TESTING
// How long one second of the start time-out lasts, in milliseconds; only the
// test build can shorten it.
extern "C" NP_HIDDEN int64_t __start_timeout_second_ms;
#endif
