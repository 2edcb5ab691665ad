// The child's report of a failed start on the exec-outcome pipe: one
// record, written by the child in one write (WriteExecOutcome, child_steps.h)
// and read by the parent in one read (ReadExecOutcome, exec_outcome.h).
//
// One write of 12 bytes reaches a pipe whole (less than PIPE_BUF) or not at
// all, so the parent never sees half a report from the child; the tag tells
// a report from anything else that might arrive. End of file without a byte
// means the exec succeeded: the close-on-exec flag closed the write end.
// Writer and reader are the same library on the same host: host byte order.
#pragma once

#include <cstddef>
#include <cstdint>

struct ExecReport {
  uint32_t tag;
  int32_t sysErr;  // the failing step's errno, or 0 when it has none
  int32_t status;  // the failing step's status code, never PROC_SUCCESS
};

// "EXR1" in the bytes of a little-endian host.
inline constexpr uint32_t kExecReportTag = 0x31525845;

// What one read of the pipe delivered.
enum class ExecReportRead {
  kExecuted,  // end of file at once: the exec succeeded
  kReported,  // a whole tagged record: the child's status and errno
  kShort,     // fewer bytes than a record: cut short
  kUntagged,  // a record's worth of bytes without the tag: not a report
};

// A read's bytes, told apart. `sysErr` and `status` are the record's for
// kReported; for kShort, `sysErr` is the child's when the tag and the whole
// sysErr field arrived (only the status is missing), else 0.
struct ExecReportSeen {
  ExecReportRead kind;
  int32_t sysErr;
  int32_t status;
};

// How many bytes of a record carry the tag and sysErr.
inline constexpr size_t kExecReportThroughSysErr = offsetof(ExecReport, status);

// How a child that could not exec ends, once it has reported (or had nobody
// to report to): _exit(-1), exit status 255, running no exit handlers (they
// belong to the parent).
inline constexpr int kFailedChildExit = -1;
