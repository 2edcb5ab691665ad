// The child's steps; see child_steps.h for what may run here.
#include "child/child_steps.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <span>
#include <utility>

#include "base/status_codes.h"
#include "child/exec_report.h"
#include "common/errno_status.h"

namespace {

constexpr ErrnoStatus kExecErrors[] = {{ENOENT, PROC_INVALID_EXECUTABLE},  {EACCES, PROC_INVALID_EXECUTABLE},
                                       {ENOEXEC, PROC_INVALID_EXECUTABLE}, {EPERM, PROC_INVALID_EXECUTABLE},
                                       {ENFILE, PROC_OUT_OF_FILE_HANDLES}, {EMFILE, PROC_OUT_OF_FILE_HANDLES},
                                       {ENOMEM, PROC_OUT_OF_MEMORY}};
constexpr ErrnoStatus kRedirectOpenErrors[] = {{EACCES, PROC_INVALID_FILE},
                                               {ENOENT, PROC_INVALID_FILE},
                                               {EMFILE, PROC_OUT_OF_FILE_HANDLES},
                                               {ENFILE, PROC_OUT_OF_FILE_HANDLES}};
constexpr ErrnoStatus kRedirectDupErrors[] = {{EMFILE, PROC_OUT_OF_FILE_HANDLES},
                                              {ENFILE, PROC_OUT_OF_FILE_HANDLES}};

// Errors after which the PATH search goes on with the next directory, as
// execvp does: the file is not there or not for us (EACCES is remembered),
// or a file system answered strangely.
constexpr int kSearchOnErrors[] = {EACCES, ENOENT, ESTALE, ENOTDIR, ENODEV, ETIMEDOUT};

// Redirect names: room for a full name of the system's maximum path length,
// its terminator and one spare byte.
constexpr int kRedirectBufferSize = 4098;
constexpr size_t kMaxRedirectName = 4096;

constexpr char kSetupChildContext[] = "SetupChildContext()";

// The entry and exit lines around a step of the child: the exit line on
// every path, unless the step clears writeExit (SetupChildContext writes none
// after a failure).
struct ChildTraceScope {
  const ChildTrace& trace;
  const char* name;
  bool writeExit = true;
  ChildTraceScope(const ChildTrace& t, const char* n) : trace(t), name(n) { trace.Entry(name); }
  ~ChildTraceScope() {
    if (writeExit) trace.Exit(name);
  }
  ChildTraceScope(const ChildTraceScope&) = delete;
  ChildTraceScope& operator=(const ChildTraceScope&) = delete;
};

// The kernel's struct sigaction for rt_sigaction, the same on x86-64 and
// ppc64le: handler, flags, restorer, mask.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};
constexpr size_t kKernelSigsetSize = sizeof(uint64_t);

int RawSigaction(int sig, const KernelSigaction* action, KernelSigaction* old) {
  return static_cast<int>(syscall(SYS_rt_sigaction, sig, action, old, kKernelSigsetSize));
}

void IgnoreSignal(int sig) {
  KernelSigaction ignore{};
  ignore.handler = SIG_IGN;
  RawSigaction(sig, &ignore, nullptr);
}

}  // namespace

void ChildTrace::Line(const char* format, ...) const {
  va_list args;
  va_start(args, format);
  process_vlog_local(&state, format, args);
  va_end(args);
}

// Builds the full name of a redirect into `buffer` (kRedirectBufferSize
// bytes); false when it would be too long. A null `childTrace` traces
// nothing.
NP_PRIVATE bool BuildRedirectName(const char* workingDirectory, const char* name, char* buffer,
                                  const ChildTrace* childTrace) {
  const ChildTrace silent{};
  const ChildTrace& trace = childTrace != nullptr ? *childTrace : silent;
  if (name[0] == '/' || workingDirectory == nullptr) {
    trace.Line("Absolute filename, or working directory was null, setting the file to: [%s]\n", name);
    const size_t length = strlen(name);
    if (length > kMaxRedirectName) return false;
    memcpy(buffer, name, length + 1);
    return true;
  }
  trace.Line("Relative filename, and we have a working directory.  Therefore, building absolute path\n");
  const size_t directoryLength = strlen(workingDirectory);
  const size_t nameLength = strlen(name);
  // The 1 counts a separator whether or not one is added.
  if (directoryLength + nameLength + 1 > kMaxRedirectName) {
    trace.Line("Full filename failed, absolute path will exceed the maximum path size for the system.\n");
    return false;
  }
  memcpy(buffer, workingDirectory, directoryLength + 1);
  size_t length = directoryLength;
  trace.Line("Total space in filename buffer is: [%d].  Space remaining free is: [%d]\n", kRedirectBufferSize,
             kRedirectBufferSize - static_cast<int>(length));
  if (length == 0 || buffer[length - 1] != '/') {
    trace.Line("Appending UNIX directory separator '/' onto base directory [%s]\n", workingDirectory);
    buffer[length++] = '/';
    buffer[length] = '\0';
    trace.Line("Total space in filename buffer is: [%d].  Space remaining free is: [%d]\n",
               kRedirectBufferSize, kRedirectBufferSize - static_cast<int>(length));
  }
  memcpy(buffer + length, name, nameLength + 1);
  trace.Line("Full filename generated succesfully.\n");
  return true;
}

namespace {

// Standard input on /dev/null when no input file is named. Not being able to
// open /dev/null is no failure: standard input is closed instead.
int32_t RedirectStdinToDevNull(const ChildTrace& trace, int32_t* sysErr) {
  const int fd = open("/dev/null", O_RDONLY, 0444);
  if (fd == -1) {
    const int err = errno;
    trace.Line(
        "Failed to open /dev/null for stdin (since no redirect was specified).  "
        "The reported error (errno) was: [%d].  Closing stdin instead.\n",
        err);
    CloseInChild(0);
    return PROC_SUCCESS;
  }
  trace.Line("Opened /dev/null as readonly for stdin redirect.  Attempting to assign it to stdin.\n");
  int result = 0;
  while ((result = dup2(fd, 0)) == -1 && errno == EINTR) {
  }
  if (result == -1) {
    *sysErr = errno;
    if (*sysErr == EMFILE || *sysErr == ENFILE) {
      trace.Line("Dup'ing /dev/null into stdin has failed. with EMFILE or ENFILE.\n");
      return PROC_OUT_OF_FILE_HANDLES;
    }
    trace.Line("Dup'ing /dev/null into stdin has failed.  The handle was invalid.\n");
    return PROC_INVALID_FILE;
  }
  if (result != 0) {
    *sysErr = EBADF;
    trace.Line("Dup'ing /dev/null into stdin has failed.  Returning system error of EBADF.\n");
    return PROC_INVALID_FILE;
  }
  trace.Line("Successfully assigned stdin to /dev/null.\n");
  if (fd != 0) CloseInChild(fd);
  return PROC_SUCCESS;
}

// A redirect file opened for standard descriptor `target` lands on the
// lowest free descriptor, which is another standard one when that is closed
// (standard input is, where /dev/null could not be opened). Placed from
// there it would stay on that stream as well: the program would read its own
// log as its input. Such a descriptor is moved above 2 first; -1 (errno set)
// when that fails.
int OnlyOnItsOwnStream(int fd, int target) {
  if (fd > 2 || fd == target) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int err = errno;
  CloseInChild(fd);
  errno = err;
  return moved;
}

bool IsTarget(std::span<const PlacedDescriptor> placed, int fd) {
  for (const PlacedDescriptor& p : placed) {
    if (p.target == fd) return true;
  }
  return false;
}

int HighestTarget(std::span<const PlacedDescriptor> placed) {
  int highest = 2;
  for (const PlacedDescriptor& p : placed) highest = p.target > highest ? p.target : highest;
  return highest;
}

// Before the standard streams are set up: a source that another placement
// (or a redirect file, or /dev/null on standard input) would overwrite
// before its own turn is copied above every target first: a swap such as
// 1 <-> 2, a chain 3 <- 4 <- 5, or the parent's standard output passed on
// at another number. The copies are close-on-exec; lifted[i] is -1 for a
// source that stays where it is.
int32_t LiftSources(std::span<const PlacedDescriptor> placed, int* lifted, const ChildTrace& trace,
                    int32_t* sysErr) {
  const int floor = HighestTarget(placed) + 1;
  for (size_t i = 0; i < placed.size(); ++i) {
    const int source = placed[i].source;
    lifted[i] = -1;
    if (source < 0 || (source > 2 && (source == placed[i].target || !IsTarget(placed, source)))) continue;
    lifted[i] = fcntl(source, F_DUPFD_CLOEXEC, floor);
    if (lifted[i] == -1) {
      *sysErr = errno;
      trace.Line("Failed to move descriptor [%d] out of the way of the descriptors to place.\n", source);
      return StatusForErrno(kRedirectDupErrors, *sysErr, PROC_INVALID_FILE);
    }
  }
  return PROC_SUCCESS;
}

// `fd` at `target`. A descriptor already at its number keeps it and only
// loses its close-on-exec flag (a dup2 onto itself would leave the flag);
// any other is duplicated there, which the copy does not inherit.
int32_t PlaceAt(int fd, int target, const ChildTrace& trace, int32_t* sysErr) {
  trace.Line("Placing descriptor [%d] as child descriptor [%d]\n", fd, target);
  int result = 0;
  if (fd == target) {
    result = fcntl(fd, F_SETFD, 0);
  } else {
    while ((result = dup2(fd, target)) == -1 && errno == EINTR) {
    }
  }
  if (result == -1) {
    *sysErr = errno;
    trace.Line("Failed to place descriptor [%d] as child descriptor [%d]\n", fd, target);
    return StatusForErrno(kRedirectDupErrors, *sysErr, PROC_INVALID_FILE);
  }
  return PROC_SUCCESS;
}

// After the standard streams: the parent's descriptors first, then the
// copies of the child's own (standard error onto standard output sees the
// pipe or file that output got).
int32_t PlaceDescriptors(std::span<const PlacedDescriptor> placed, const int* lifted, const ChildTrace& trace,
                         int32_t* sysErr) {
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < placed.size(); ++i) {
      const int source = placed[i].source;
      if ((source < 0) != (pass == 1)) continue;
      const int fd = source < 0 ? ChildsOwn(source) : lifted[i] != -1 ? lifted[i] : source;
      if (const int32_t status = PlaceAt(fd, placed[i].target, trace, sysErr); status != PROC_SUCCESS)
        return status;
    }
  }
  for (size_t i = 0; i < placed.size(); ++i) {
    if (lifted[i] != -1) CloseInChild(lifted[i]);
  }
  return PROC_SUCCESS;
}

}  // namespace

NP_PRIVATE int32_t SetupChildStdHandles(const char* workingDirectory, char* const* stdHandleFiles,
                                        const ChildTrace* childTrace, int32_t* sysErr) {
  const ChildTrace& trace = *childTrace;
  const ChildTraceScope scope(trace, "SetupChildStdHandles()");
  if (stdHandleFiles == nullptr) {
    *sysErr = 0;
    return PROC_SUCCESS;
  }
  for (int d = 0; d < 3; ++d) {
    // Output and error are only written: a log file that the new user may
    // write but not read is fine, as it is for any shell redirect.
    int flags = d == 0 ? O_RDONLY : O_WRONLY | O_CREAT;
    const char* name = stdHandleFiles[d];
    if (name == nullptr) {
      if (d == 0) {
        if (const int32_t status = RedirectStdinToDevNull(trace, sysErr); status != PROC_SUCCESS)
          return status;
      }
      continue;
    }
    if (name[0] == '!') {
      ++name;
      // O_RDONLY|O_TRUNC truncates on Linux: the marker must not destroy the
      // input the program was meant to read.
      if (d != 0) flags |= O_TRUNC;
    } else {
      flags |= O_APPEND;
    }
    char fullName[kRedirectBufferSize];
    if (!BuildRedirectName(workingDirectory, name, fullName, childTrace)) {
      *sysErr = ENAMETOOLONG;
      return PROC_INVALID_FILE;
    }
    trace.Line("Trying to open file: [%s] for use as standard descriptor: [%d]\n", fullName, d);
    // Left open: closing every descriptor from 3 upwards before the exec
    // disposes of it.
    const int opened = open(fullName, flags, 0666);
    if (opened == -1) {
      *sysErr = errno;
      return StatusForErrno(kRedirectOpenErrors, *sysErr, PROC_SYSTEM_ERR);
    }
    const int fd = OnlyOnItsOwnStream(opened, d);
    if (fd == -1) {
      *sysErr = errno;
      return StatusForErrno(kRedirectDupErrors, *sysErr, PROC_INVALID_FILE);
    }
    int result = 0;
    while ((result = dup2(fd, d)) == -1 && errno == EINTR) {
    }
    if (result == -1) {
      *sysErr = errno;
      return StatusForErrno(kRedirectDupErrors, *sysErr, PROC_INVALID_FILE);
    }
    if (result != d) {
      *sysErr = EBADF;
      CloseInChild(result);
      return PROC_INVALID_FILE;
    }
  }
  *sysErr = 0;
  return PROC_SUCCESS;
}

int32_t ChildNiceIncrement(int64_t priority, int32_t current) {
  // Unsigned arithmetic wraps by definition; the conversion back to a
  // signed 32-bit value is modular since C++20.
  const auto low = static_cast<uint32_t>(priority);
  return static_cast<int32_t>(low - static_cast<uint32_t>(current) - 20U);
}

namespace {

// The credential steps run only in a process of their own, a forked child or
// the start helper, never in the parent's memory: the C library's setgroups,
// setgid and setuid reach every thread of the process, and such a process has
// one.
// A root parent's supplementary groups must not pass to a child that runs as
// another group.
int32_t ClearSupplementaryGroups(const ChildTrace& trace, int32_t* sysErr) {
  const uid_t euid = geteuid();
  if (euid != 0) {
    trace.Line("Not root.  EUID was: [%d]\n", static_cast<int>(euid));
    return PROC_SUCCESS;
  }
  trace.Line("Trying to clear off supplamental groups so we don't inherit groups from the parent.\n");
  if (setgroups(0, nullptr) == -1) {
    *sysErr = errno;
    trace.Line("Failed to clear off any supplamental groups from the parent.\n");
    return PROC_INVALID_GROUP;
  }
  return PROC_SUCCESS;
}

int32_t SetGroupId(gid_t gid, const ChildTrace& trace, int32_t* sysErr) {
  if (setgid(gid) == -1) {
    *sysErr = errno;
    trace.Line("Failed to set the group to GID: [%d]\n", static_cast<int>(gid));
    return PROC_INVALID_GROUP;
  }
  return PROC_SUCCESS;
}

}  // namespace

namespace {

// What the child's steps share: the plan, the trace, and what one step
// leaves for a later one.
struct ChildSteps {
  ChildSteps(const ChildPlan& p, const ChildTrace& t, int w, bool a, int* e)
      : plan(p), trace(t), writeEnd(w), attached(a), inExec(e) {}
  const ChildPlan& plan;
  const ChildTrace& trace;
  int writeEnd;  // the exec-outcome pipe's; moved off the placement targets
  bool attached;
  int* inExec;
  int32_t sysErr = 0;  // the last step's
  // The nice value read before the entry line, and the errno of that read.
  int currentNice = 0;
  int niceReadErrno = 0;
  // The placements the child makes (at most kMaxPlacedDescriptors), and
  // their sources' copies above every target (LiftSources; -1: none).
  std::span<const PlacedDescriptor> placed{};
  std::array<int, kMaxPlacedDescriptors> lifted;  // filled by LiftSources; no memset in the child
};

// What a step ends with: its status and the errno that goes with it (0 for
// a failure that has none, such as a user that does not exist).
struct StepOutcome {
  int32_t status;
  int32_t sysErr;
};
constexpr StepOutcome kStepDone{PROC_SUCCESS, 0};

using ChildStep = StepOutcome (*)(ChildSteps&);

// The steps in order, up to the first that fails, whose outcome it is.
StepOutcome RunSteps(std::span<const ChildStep> list, ChildSteps& steps) {
  for (const ChildStep step : list) {
    const StepOutcome outcome = step(steps);
    steps.sysErr = outcome.sysErr;
    if (outcome.status != PROC_SUCCESS) return outcome;
  }
  return kStepDone;
}

// A step that reports through a status and an errno pointer.
template <typename Call>
StepOutcome Outcome(Call call) {
  int32_t sysErr = 0;
  const int32_t status = call(&sysErr);
  return {status, sysErr};
}

// 3.1 The priority: the read before the entry line, then the change.
// Refused (an unprivileged parent asking for a lower nice value), the child
// keeps the nice value it inherited, and the start goes on.
void ReadNice(ChildSteps& s) {
  errno = 0;
  s.currentNice = nice(0);
  s.niceReadErrno = errno;
}

StepOutcome SetPriority(ChildSteps& s) {
  const int32_t increment = ChildNiceIncrement(s.plan.priority, s.currentNice);
  s.trace.Line("Trying to set process priority to computed value of: [%d]\n", increment);
  if (s.currentNice == -1 && s.niceReadErrno != 0) return {PROC_INVALID_PRIORITY, s.niceReadErrno};
  // An increment of 0 (the server's own nice value, the usual case) changes
  // nothing; the C library's nice would still make three system calls.
  if (increment != 0) {
    [[maybe_unused]] const int changed = nice(increment);
  }
  return kStepDone;
}

// 3.2
StepOutcome SetFileCreationMask(ChildSteps& s) {
  ::umask(static_cast<mode_t>(static_cast<uint32_t>(s.plan.umask)));
  return kStepDone;
}

// 3.3
StepOutcome BoundsBeforeCredentials(ChildSteps& s) {
  return Outcome(
      [&](int32_t* e) { return ChildBoundsBeforeCredentials(s.plan.additions.bounds, s.trace.state, e); });
}

// 3.4 The group: the named one, or the user's primary group (unless
// __JNI_PROCESS_DISABLE_FORCEGROUP switched that off), or none.
StepOutcome SetGroup(ChildSteps& s) {
  const ChildPlan& plan = s.plan;
  const ChildIdentity& identity = plan.identity;
  const ChildTrace& trace = s.trace;
  if (plan.groupName != nullptr) {
    trace.Line("Attempting to configure process run as OS group: [%s]\n", plan.groupName);
    if (const StepOutcome cleared = Outcome([&](int32_t* e) { return ClearSupplementaryGroups(trace, e); });
        cleared.status != PROC_SUCCESS)
      return cleared;
    if (!identity.groupFound) {
      trace.Line("Failed to look up group: [%s]\n", plan.groupName);
      return {PROC_INVALID_GROUP, 0};
    }
    trace.Line("Configuring process GID to [%d]\n", static_cast<int>(identity.groupId));
    return Outcome([&](int32_t* e) { return SetGroupId(identity.groupId, trace, e); });
  }
  if (plan.userName == nullptr || !identity.forcePrimaryGroup) return kStepDone;
  if (const StepOutcome cleared = Outcome([&](int32_t* e) { return ClearSupplementaryGroups(trace, e); });
      cleared.status != PROC_SUCCESS)
    return cleared;
  trace.Line("Trying to set configure process OS group assignment as primary group of user: [%s]\n",
             plan.userName);
  if (!identity.userFound) {
    trace.Line("Failed user lookup of userid: [%s]\n", plan.userName);
    return {PROC_INVALID_USERNAME, 0};
  }
  trace.Line("Configuring process GID to [%d], the primary group GID of user: [%s]\n",
             static_cast<int>(identity.userPrimaryGroupId), plan.userName);
  return Outcome([&](int32_t* e) { return SetGroupId(identity.userPrimaryGroupId, trace, e); });
}

// 3.5
StepOutcome SetUser(ChildSteps& s) {
  const ChildPlan& plan = s.plan;
  if (plan.userName == nullptr) return kStepDone;
  s.trace.Line("Trying to set user to: [%s]\n", plan.userName);
  if (!plan.identity.userFound) {
    s.trace.Line("Failed user lookup of userid: [%s]\n", plan.userName);
    return {PROC_INVALID_USERNAME, 0};
  }
  if (setuid(plan.identity.userId) == -1) {
    const int err = errno;
    s.trace.Line("Failed to set the process user association to UID: [%d]\n",
                 static_cast<int>(plan.identity.userId));
    return {PROC_INVALID_USERNAME, err};
  }
  return kStepDone;
}

// 3.6
StepOutcome BoundsAfterCredentials(ChildSteps& s) {
  return Outcome(
      [&](int32_t* e) { return ChildBoundsAfterCredentials(s.plan.additions.bounds, s.trace.state, e); });
}

// 3.7 After the user change, so that the directory is entered with the new
// user's rights.
StepOutcome EnterWorkingDirectory(ChildSteps& s) {
  const char* directory = s.plan.workingDirectory;
  if (directory == nullptr || chdir(directory) >= 0) return kStepDone;
  const int err = errno;
  s.trace.Line("Working directory check failed for directory: [%s]\n", directory);
  return {PROC_INVALID_DIRECTORY, err};
}

// 3.8 A new session has a new process group of its own, led by the child.
StepOutcome SetSessionOrProcessGroup(ChildSteps& s) {
  if (s.plan.additions.newSession) {
    s.trace.Line("Trying to start a new session.\n");
    if (setsid() != -1) return kStepDone;
    const int err = errno;
    s.trace.Line("Failed to start a new session.\n");
    return {PROC_INVALID_PROCESS_GROUP, err};
  }
  const int32_t group = s.plan.processGroup;
  s.trace.Line("Trying to set process group to: [%d]\n", group);
  if (setpgid(0, group) != -1) return kStepDone;
  const int err = errno;
  s.trace.Line("Failed setting of process group to PGID: [%d]\n", group);
  return {PROC_INVALID_PROCESS_GROUP, err};
}

// 3.9
StepOutcome LiftPlacementSources(ChildSteps& s) {
  return Outcome([&](int32_t* e) { return LiftSources(s.placed, s.lifted.data(), s.trace, e); });
}

// 3.10
StepOutcome SetUpStandardStreams(ChildSteps& s) {
  return Outcome([&](int32_t* e) {
    return SetupChildStdHandles(s.plan.workingDirectory, s.plan.stdHandleFiles, &s.trace, e);
  });
}

// 3.11
StepOutcome PlacePlacements(ChildSteps& s) {
  return Outcome([&](int32_t* e) { return PlaceDescriptors(s.placed, s.lifted.data(), s.trace, e); });
}

// The steps of SetupChildContext, in the order child_steps.h gives.
constexpr ChildStep kContextSteps[] = {
    SetPriority,
    SetFileCreationMask,
    BoundsBeforeCredentials,
    SetGroup,
    SetUser,
    BoundsAfterCredentials,
    EnterWorkingDirectory,
    SetSessionOrProcessGroup,
    LiftPlacementSources,
    SetUpStandardStreams,
    PlacePlacements,
};

// Step 3: the context steps between SetupChildContext's entry and exit
// lines. A failed one ends the preparation at its own failure line, with no
// exit line: the parent's trace readers have always seen it so.
StepOutcome SetupChildContext(ChildSteps& s) {
  const std::span<const PlacedDescriptor> all = s.plan.additions.descriptors;
  s.placed = all.first(all.size() < kMaxPlacedDescriptors ? all.size() : kMaxPlacedDescriptors);
  ReadNice(s);
  ChildTraceScope scope(s.trace, kSetupChildContext);
  const StepOutcome outcome = RunSteps(kContextSteps, s);
  scope.writeExit = outcome.status == PROC_SUCCESS;
  return outcome;
}

}  // namespace

void CloseInChild(int fd) {
  while (close(fd) == -1 && errno == EINTR) {
  }
}

void WriteExecOutcome(int fd, int32_t sysErr, int32_t status) {
  // One write of the whole record reaches the pipe whole (less than
  // PIPE_BUF); there is nobody left to tell if it fails.
  const ExecReport report{kExecReportTag, sysErr, status};
  [[maybe_unused]] const ssize_t written = write(fd, &report, sizeof report);
}

namespace {

// The exec-outcome write end must stay clear of descriptors 0 to 2: a parent
// whose standard descriptors are closed gets its pipe there, the child would
// then redirect a standard stream over its only way to report, and a failed
// start would read as a successful one.
int KeepAboveStandardStreams(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  return moved == -1 ? fd : moved;
}

// close_range as the system call: the C library has its wrapper only since
// 2.34.
int CloseRange(unsigned first, unsigned last) {
  return static_cast<int>(syscall(SYS_close_range, first, last, 0));
}

// The descriptors a child keeps from 3 up: its exec-outcome write end, what
// its caller names, and the sources or targets of its placements.
constexpr size_t kMaxKept = kMaxPlacedDescriptors + 4;

// Every descriptor from 3 upwards but those in `keep` (at most kMaxKept; -1
// and standard entries are ignored). close_range costs in proportion to the
// open descriptors; the loop, for kernels without it (before 5.9) or where a
// filter refuses it, costs in proportion to the open-files limit, which the
// JVM raises to the hard limit.
void CloseDescriptorsFrom3(std::span<const int> keep) {
  std::array<int, kMaxKept> kept;  // entries below count only
  size_t count = 0;
  for (const int fd : keep) {
    if (fd >= 3 && count < kept.size()) kept[count++] = fd;
  }
  // In ascending order, without a library sort.
  for (size_t i = 1; i < count; ++i) {
    for (size_t j = i; j > 0 && kept[j - 1] > kept[j]; --j) std::swap(kept[j - 1], kept[j]);
  }
  bool closed = true;
  unsigned from = 3;
  for (size_t i = 0; i < count; ++i) {
    const auto k = static_cast<unsigned>(kept[i]);
    if (k < from) continue;
    if (k > from) closed = closed && CloseRange(from, k - 1) == 0;
    from = k + 1;
  }
  closed = closed && CloseRange(from, ~0U) == 0;
  if (closed) return;
  const long limit = sysconf(_SC_OPEN_MAX);
  for (long fd = 3; fd < limit; ++fd) {
    bool isKept = false;
    for (size_t i = 0; i < count; ++i) isKept = isKept || kept[i] == fd;
    if (!isKept) CloseInChild(static_cast<int>(fd));
  }
}

// `first`, then `rest`, then the source (sources: true) or the target of
// each placement, into `keep`; the number of entries.
size_t KeepList(std::span<int, kMaxKept> keep, int first, std::span<const int> rest,
                std::span<const PlacedDescriptor> placed, bool sources) {
  size_t n = 0;
  keep[n++] = first;
  for (const int fd : rest) {
    if (n < keep.size()) keep[n++] = fd;
  }
  for (const PlacedDescriptor& p : placed) {
    if (n < keep.size()) keep[n++] = sources ? p.source : p.target;
  }
  return n;
}

// An exec-outcome write end that a placement is about to overwrite moves
// above every target; -1 (errno set) when it cannot.
int KeepOffTargets(int writeEnd, std::span<const PlacedDescriptor> placed) {
  if (writeEnd == -1 || !IsTarget(placed, writeEnd)) return writeEnd;
  const int moved = fcntl(writeEnd, F_DUPFD_CLOEXEC, HighestTarget(placed) + 1);
  if (moved != -1) CloseInChild(writeEnd);
  return moved;
}

// The environment the program gets: the prepared one, or the inherited one.
char** ExecEnvironment(const ChildPlan& plan) {
  return plan.environment != nullptr ? plan.environment : environ;
}

void TraceExec(const ChildPlan& plan, const ChildTrace& trace) {
  if (plan.envpPresent) {
    trace.Line("About to Exec process -- envp != NULL");
  } else {
    trace.Line("About to Exec process -- envp == NULL");
  }
  trace.Line("New process will be created from executable: [%s]\n", plan.executable);
  trace.Line("Arguments to the binary are:\n");
  for (int i = 0; plan.cmdLine[i] != nullptr; ++i) {
    trace.Line("Executable argument [%d]: [%s]\n", i, plan.cmdLine[i]);
  }
  if (char** environment = ExecEnvironment(plan);
      environment != nullptr && (!plan.envpPresent || plan.mergedHasEnvironment)) {
    trace.Line("Environment the process sees:\n");
    for (int i = 0; environment[i] != nullptr && environment[i][0] != '\0'; ++i) {
      trace.Line("Environment entry [%d]: [%s]\n", i, environment[i]);
    }
  }
}

// execvp with the prepared names and environment; returns its errno.
int ExecPlan(const ChildPlan& plan) {
  if (plan.candidates == nullptr) return plan.noCandidateErrno;
  char** environment = ExecEnvironment(plan);
  bool denied = false;
  int err = ENOENT;
  for (char* const* name = plan.candidates; *name != nullptr; ++name) {
    execve(*name, plan.cmdLine, environment);
    if (errno == ENOEXEC) {
      plan.scriptArgv[1] = *name;
      execve(kShell, plan.scriptArgv, environment);
    }
    err = errno;
    if (!plan.searchPath) return err;
    if (!IsOneOf(kSearchOnErrors, err)) return err;
    denied = denied || err == EACCES;
  }
  return denied ? EACCES : err;
}

void MarkInExec(int* inExec, int value) {
  if (inExec != nullptr) std::atomic_ref<int>(*inExec).store(value, std::memory_order_release);
}

}  // namespace

int ChildKeepOnlyOwnDescriptors(int writeEnd, std::span<const int> alsoKeep,
                                std::span<const PlacedDescriptor> placed) {
  writeEnd = KeepAboveStandardStreams(writeEnd);
  std::array<int, kMaxKept> keep;  // entries KeepList filled only
  const size_t n = KeepList(keep, writeEnd, alsoKeep, placed, true);
  CloseDescriptorsFrom3(std::span<const int>(keep.data(), n));
  return writeEnd;
}

void ChildKeepSourcesAcrossExec(std::span<const PlacedDescriptor> placed) {
  for (const PlacedDescriptor& p : placed) {
    if (p.source >= 0) fcntl(p.source, F_SETFD, 0);
  }
}

void ChildResetCaughtSignals() {
  // A kernel sigaction of zeros is the default action without flags on every
  // processor; the C library's two internal signals are reset too.
  constexpr KernelSigaction kDefault{};
  for (int sig = 1; sig < NSIG; ++sig) {
    KernelSigaction current{};
    if (RawSigaction(sig, nullptr, &current) != 0) continue;
    if (current.handler != SIG_DFL && current.handler != SIG_IGN) RawSigaction(sig, &kDefault, nullptr);
  }
}

void ChildSetSignalMask(const sigset_t* mask) {
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, mask, nullptr, kKernelSigsetSize);
}

namespace {

// 1. Stays in force in the program: a background job must not be stopped
// when it touches the terminal.
StepOutcome IgnoreTerminalSignals(ChildSteps&) {
  IgnoreSignal(SIGTTOU);
  IgnoreSignal(SIGTTIN);
  return kStepDone;
}

// 2.
StepOutcome KeepReportOffTargets(ChildSteps& s) {
  const int moved = KeepOffTargets(s.writeEnd, s.plan.additions.descriptors);
  if (moved == -1 && s.writeEnd != -1) {
    const int err = errno;
    return {StatusForErrno(kRedirectDupErrors, err, PROC_INVALID_FILE), err};
  }
  s.writeEnd = moved;
  return kStepDone;
}

// 4.
StepOutcome TracePastContext(ChildSteps& s) {
  if (s.attached) {
    s.trace.Line("Past SetupChildContext.  Return value was: [%d] and sysErr was: [%d]\n", PROC_SUCCESS,
                 s.sysErr);
  }
  return kStepDone;
}

// 5. The write end closes at the exec again, and the placements' targets
// stay; every other descriptor from 3 up is closed.
StepOutcome CloseAllButKept(ChildSteps& s) {
  if (s.writeEnd != -1) fcntl(s.writeEnd, F_SETFD, FD_CLOEXEC);
  std::array<int, kMaxKept> keep;  // entries KeepList filled only
  const size_t kept = KeepList(keep, s.writeEnd, {}, s.plan.additions.descriptors, false);
  CloseDescriptorsFrom3(std::span<const int>(keep.data(), kept));
  return kStepDone;
}

// 6.
StepOutcome TraceExecListing(ChildSteps& s) {
  if (s.trace.Enabled()) TraceExec(s.plan, s.trace);
  return kStepDone;
}

// 7. The JVM blocks SIGQUIT in its threads, and a child inherits the
// starting thread's mask; a program started with it would never see a
// thread-dump request. The dispositions set above stay. Returns only when
// no exec succeeded.
StepOutcome ExecProgram(ChildSteps& s) {
  sigset_t none;
  sigemptyset(&none);
  ChildSetSignalMask(&none);
  MarkInExec(s.inExec, 1);
  const int err = ExecPlan(s.plan);
  MarkInExec(s.inExec, 0);
  return {StatusForErrno(kExecErrors, err, PROC_SYSTEM_ERR), err};
}

// The child's steps in the order child_steps.h gives.
constexpr ChildStep kChildSteps[] = {
    IgnoreTerminalSignals, KeepReportOffTargets, SetupChildContext, TracePastContext,
    CloseAllButKept,       TraceExecListing,     ExecProgram,
};

}  // namespace

// 8. Whatever step failed: its trace line, the report, the end.
void RunChildSteps(const ChildPlan& plan, int writeEnd, bool attached, const ChildTrace& trace, int* inExec) {
  ChildSteps steps(plan, trace, writeEnd, attached, inExec);
  const StepOutcome failed = RunSteps(kChildSteps, steps);
  if (attached) {
    trace.Line(
        "Past SetupChildContext and execvp block.  An error occurred.  "
        "Return value is: [%d] and sysErr is: [%d]\n",
        failed.status, failed.sysErr);
  }
  if (steps.writeEnd != -1) WriteExecOutcome(steps.writeEnd, failed.sysErr, failed.status);
  _exit(kFailedChildExit);
}
