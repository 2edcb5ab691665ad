// The exec-outcome message and the start time-out, the parent's side: the
// pipe whose write end the child holds until its exec, and the wait for what
// comes through it.
#include "start/exec_outcome.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>

#include "base/unix_process_logger.h"
#include "start/unix_process.h"

#ifdef NP_TESTING
int64_t __start_timeout_second_ms = 1000;
#else
namespace {
constexpr int64_t __start_timeout_second_ms = 1000;
}
#endif

namespace {

constexpr int64_t kDefaultStartTimeoutSeconds = 120;
constexpr size_t kMaxTimeoutDigits = 5;

bool IsShortDecimal(const char* text) {
  const size_t length = strlen(text);
  if (length < 1 || length > kMaxTimeoutDigits) return false;
  for (size_t i = 0; i < length; ++i) {
    if (isdigit(static_cast<unsigned char>(text[i])) == 0) return false;
  }
  return true;
}

// The start time-out in seconds, from __JNI_PROCESS_CREATE_TIMEOUT (minutes).
int64_t StartTimeoutSeconds() {
  int64_t seconds = kDefaultStartTimeoutSeconds;
  if (const char* minutes = getenv("__JNI_PROCESS_CREATE_TIMEOUT");
      minutes != nullptr && IsShortDecimal(minutes)) {
    const int64_t fromVariable = static_cast<int64_t>(atoi(minutes)) * 60;
    seconds = fromVariable < kDefaultStartTimeoutSeconds ? kDefaultStartTimeoutSeconds : fromVariable;
  }
  return seconds;
}

}  // namespace

// poll, not select: select cannot watch a descriptor numbered 1024 or more
// (FD_SET would write past the set), and a server with many open files gets
// such pipe ends. The time goes in as a timespec, so the longest start
// time-out (99999 minutes) needs no conversion to an int of milliseconds; an
// interrupted wait goes on with the time that remains. 1: readable (or end of
// file), 0: time-out, -1: failure with errno.
int WaitReadable(int fd, int64_t timeoutNanos) {
  const int64_t deadline = MonotonicNanos() + timeoutNanos;
  for (;;) {
    int64_t remaining = deadline - MonotonicNanos();
    if (remaining < 0) remaining = 0;
    const timespec wait{static_cast<time_t>(remaining / 1'000'000'000),
                        static_cast<long>(remaining % 1'000'000'000)};
    pollfd watched{fd, POLLIN, 0};
    const int ready = ppoll(&watched, 1, &wait, nullptr);
    if (ready != -1 || errno != EINTR) return ready;
  }
}

int32_t InitializePipe(int32_t fds[2], int32_t* sysErr) {
  const TraceScope trace("InitializePipe()");
  // Close-on-exec from the moment the pipe exists: a program that another
  // thread executes at the same time must not inherit either end.
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) == -1) {
    *sysErr = errno;
    return PROC_SYSTEM_ERR;
  }
  fds[0] = ends[0];
  fds[1] = ends[1];
  return PROC_SUCCESS;
}

int64_t unix_getStartProcessTimeout(void) {
  const TraceScope trace("unix_getStartProcessTimeout()");
  const int64_t seconds = StartTimeoutSeconds();
  process_log("Setting process creation timeout to: [%d] seconds.\n", static_cast<int>(seconds));
  return seconds;
}

ExecReportSeen SeeExecReport(std::span<const unsigned char> bytes) {
  if (bytes.empty()) return {ExecReportRead::kExecuted, 0, 0};
  ExecReport report{};
  memcpy(&report, bytes.data(), bytes.size() < sizeof report ? bytes.size() : sizeof report);
  const bool tagged = bytes.size() >= sizeof report.tag && report.tag == kExecReportTag;
  if (bytes.size() < sizeof report) {
    // Only the status missing: the child's errno still counts. Less than
    // that carries no errno of its own.
    const bool sysErrArrived = tagged && bytes.size() >= kExecReportThroughSysErr;
    return {ExecReportRead::kShort, sysErrArrived ? report.sysErr : 0, PROC_SYSTEM_ERR};
  }
  if (!tagged) return {ExecReportRead::kUntagged, 0, PROC_SYSTEM_ERR};
  return {ExecReportRead::kReported, report.sysErr, report.status};
}

// The parent's half of the exec report (the child's is WriteExecOutcome):
// one read of one record; whatever might follow it is not read.
int32_t ReadExecOutcome(int fd, int32_t* sysErr) {
  std::array<unsigned char, sizeof(ExecReport)> bytes{};
  const ssize_t got = RetryOnEintr([&] { return read(fd, bytes.data(), bytes.size()); });
  if (got == -1) {
    *sysErr = errno;
    return PROC_SYSTEM_ERR;
  }
  const ExecReportSeen seen = SeeExecReport(std::span(bytes).first(static_cast<size_t>(got)));
  // An exec leaves sysErr as the caller set it (0).
  if (seen.kind != ExecReportRead::kExecuted) *sysErr = seen.sysErr;
  return seen.kind == ExecReportRead::kExecuted ? PROC_SUCCESS : seen.status;
}

int32_t WaitForExecOutcome(int32_t fds[2], int32_t* sysErr, const OutcomeWait& how) {
  const TraceScope trace("WaitForExecOutcome()");
  const int64_t seconds = unix_getStartProcessTimeout();
  CloseOnce(fds[1]);
  // A child known to have exec'd stands for the end of file: PROC_SUCCESS,
  // and sysErr keeps the caller's 0.
  int32_t status = PROC_SUCCESS;
  if (how.timedOut) {
    *sysErr = ETIMEDOUT;
    status = PROC_CREATE_TIMEOUT;
  } else if (!how.execSeen) {
    int64_t remaining = seconds * __start_timeout_second_ms * 1'000'000;
    if (how.deadline != 0) remaining = how.deadline - MonotonicNanos();
    const int ready = WaitReadable(fds[0], remaining < 0 ? 0 : remaining);
    if (ready > 0) {
      status = ReadExecOutcome(fds[0], sysErr);
    } else if (ready == 0) {
      *sysErr = ETIMEDOUT;
      status = PROC_CREATE_TIMEOUT;
    } else {
      *sysErr = errno;
      status = PROC_SYSTEM_ERR;
    }
  }
  if (!how.keepReadEnd) CloseOnce(fds[0]);
  return status;
}

// The start time-out's end, on the monotonic clock.
int64_t StartDeadline() {
  return MonotonicNanos() + StartTimeoutSeconds() * __start_timeout_second_ms * 1'000'000;
}
