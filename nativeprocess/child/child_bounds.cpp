// The bounds a child applies to itself (child_bounds.h); the same rules as
// the other steps of the child (child_steps.h): raw system calls only, on
// its own stack, nothing that allocates or locks.
#include "child/child_bounds.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>

#include "base/status_codes.h"
#include "child/child_trace.h"
#include "child/exec_report.h"

namespace {

// The kernel's rlimit64 of prlimit64, the same on every 64-bit processor.
struct KernelLimit {
  uint64_t soft;
  uint64_t hard;
};

// One trace line of the child (what ChildTrace::Line writes).
__attribute__((format(printf, 2, 3))) void Line(const LocalTrace& trace, const char* format, ...) {
  va_list args;
  va_start(args, format);
  process_vlog_local(&trace, format, args);
  va_end(args);
}

long RawPrctl(int option, unsigned long a, unsigned long b = 0) {
  return syscall(SYS_prctl, option, a, b, 0UL, 0UL);
}

// A refusal for want of rights reads as such; anything else as a system
// failure.
int32_t Refused(int bound, int err, int32_t* sysErr) {
  *sysErr = err;
  return BoundFailure(bound, err == EPERM || err == EACCES ? PROC_ACCESS_DENIED : PROC_SYSTEM_ERR);
}

// The decimal text of `value` into `text` (room for 12 bytes); its length.
size_t Decimal(int value, char* text) {
  char digits[12];
  size_t n = 0;
  auto magnitude = static_cast<unsigned>(value < 0 ? -static_cast<int64_t>(value) : value);
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  size_t length = 0;
  if (value < 0) text[length++] = '-';
  while (n > 0) text[length++] = digits[--n];
  return length;
}

// The score goes to /proc/self/oom_score_adj: a child in the parent's
// memory writes only its own (the kernel leaves the vfork parent's alone).
int WriteOomScoreAdjust(int value) {
  const int fd = static_cast<int>(
      syscall(SYS_openat, AT_FDCWD, "/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC | O_NOCTTY, 0));
  if (fd == -1) return errno;
  char text[12];
  const size_t length = Decimal(value, text);
  long written = 0;
  do {
    written = syscall(SYS_write, fd, text, length);
  } while (written == -1 && errno == EINTR);
  const int err = written == static_cast<long>(length) ? 0 : written == -1 ? errno : EIO;
  syscall(SYS_close, fd);
  return err;
}

// Effective, permitted and inheritable exactly `set`, by capset.
int SetCapabilitySets(uint64_t set) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  for (size_t word = 0; word < 2; ++word) {
    const auto bits = static_cast<uint32_t>(set >> (32 * word));
    data[word].effective = bits;
    data[word].permitted = bits;
    data[word].inheritable = bits;
  }
  return syscall(SYS_capset, &header, data) == 0 ? 0 : errno;
}

}  // namespace

int32_t ChildBoundsBeforeCredentials(const ChildBounds& bounds, const LocalTrace& trace, int32_t* sysErr) {
  for (int i = 0; i < bounds.limitCount && i < kLimitCount; ++i) {
    const ChildLimit& limit = bounds.limits[i];
    Line(trace, "Setting resource limit [%d] to soft [%llu] and hard [%llu]\n", limit.resource,
         static_cast<unsigned long long>(limit.soft), static_cast<unsigned long long>(limit.hard));
    const KernelLimit value{limit.soft, limit.hard};
    if (syscall(SYS_prlimit64, 0, limit.resource, &value, nullptr) != 0) {
      const int err = errno;
      Line(trace, "Failed to set resource limit [%d].  ERRNO: [%d]\n", limit.resource, err);
      return Refused(limit.resource, err, sysErr);
    }
  }
  if (bounds.oomScoreAdjustAsked) {
    Line(trace, "Setting the OOM score adjustment to [%d]\n", bounds.oomScoreAdjust);
    if (const int err = WriteOomScoreAdjust(bounds.oomScoreAdjust); err != 0) {
      Line(trace, "Failed to set the OOM score adjustment.  ERRNO: [%d]\n", err);
      return Refused(kBoundOomScoreAdjust, err, sysErr);
    }
  }
  // The user change would clear the permitted set; it keeps it with this
  // flag, which the exec clears again.
  if (bounds.ambientAsked && RawPrctl(PR_SET_KEEPCAPS, 1) != 0) {
    return Refused(kBoundCapabilities, errno, sysErr);
  }
  return PROC_SUCCESS;
}

int32_t ChildBoundsAfterCredentials(const ChildBounds& bounds, const LocalTrace& trace, int32_t* sysErr) {
  if (bounds.ambientAsked) {
    // The permitted set the user change kept becomes exactly the set asked
    // for, inheritable too, and each of them ambient: a program of another
    // user than root gets its ambient set as its permitted and effective
    // sets at the exec, and nothing else.
    Line(trace, "Keeping the capabilities [0x%llx] as ambient ones\n",
         static_cast<unsigned long long>(bounds.ambientCapabilities));
    if (const int err = SetCapabilitySets(bounds.ambientCapabilities); err != 0) {
      Line(trace, "Failed to set the capability sets.  ERRNO: [%d]\n", err);
      return Refused(kBoundCapabilities, err, sysErr);
    }
    if (RawPrctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL) != 0)
      return Refused(kBoundCapabilities, errno, sysErr);
    for (int cap = 0; cap <= kMaxCapability; ++cap) {
      if ((bounds.ambientCapabilities & (uint64_t{1} << cap)) == 0) continue;
      if (RawPrctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, static_cast<unsigned long>(cap)) != 0) {
        const int err = errno;
        Line(trace, "Failed to raise the ambient capability [%d].  ERRNO: [%d]\n", cap, err);
        return Refused(kBoundCapabilities, err, sysErr);
      }
    }
  }
  if (bounds.noNewPrivileges) {
    Line(trace, "Setting no new privileges.\n");
    if (RawPrctl(PR_SET_NO_NEW_PRIVS, 1) != 0) return Refused(kBoundNoNewPrivileges, errno, sysErr);
  }
  if (bounds.deathSignal != 0) {
    Line(trace, "Setting the parent-death signal to [%d]\n", bounds.deathSignal);
    if (RawPrctl(PR_SET_PDEATHSIG, static_cast<unsigned long>(bounds.deathSignal)) != 0) {
      return Refused(kBoundDeathSignal, errno, sysErr);
    }
    // The server may have ended between the making of the child and now:
    // the child was then given to another parent, and no signal will come.
    if (static_cast<pid_t>(syscall(SYS_getppid)) != bounds.expectedParent) {
      Line(trace, "The parent has ended before the parent-death signal was set.\n");
      syscall(SYS_kill, static_cast<pid_t>(syscall(SYS_getpid)), bounds.deathSignal);
      _exit(kFailedChildExit);
    }
  }
  return PROC_SUCCESS;
}
