// The process core of libnativeprocess.
#include "unix_process.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <span>

#include "child_steps.h"
#include "errno_status.h"
#include "linux_getpid.h"
#include "plan_codec.h"
#include "process_helper.h"
#include "start_helper.h"
#include "start_watchdog.h"
#include "unix_process_logger.h"
#include "unix_process_strutil.h"

ProcessRecord* unix_AllocateProcessRecord(void) {
  auto* record = static_cast<ProcessRecord*>(calloc(1, sizeof(ProcessRecord)));
  if (record == nullptr) return nullptr;
  pthread_mutex_init(&record->stateLock, nullptr);
  pthread_mutex_init(&record->waiterLock, nullptr);
  return record;
}

// --- Starting processes ------------------------------------------------------
//
// How a child is made. A start makes a child of the calling thread in one of
// three ways, chosen at every start:
//
// - In the parent's memory (the default for a start that keeps the server's
//   user and groups): clone with CLONE_VM | CLONE_VFORK on a stack of our own,
//   as the C library's posix_spawn does. A fork copies the parent's page
//   tables, a JVM's heap included: tens of milliseconds per start for a
//   server with a large heap, during which every other thread of the server
//   waits on the address-space lock, and every page the server writes
//   afterwards pays a copy-on-write fault. The calling thread sleeps in clone
//   until the child has exec'd or ended, so it cannot time the child; the
//   library's watchdog thread (start_watchdog.h) does, from the parent's
//   side, and kills a child that is past its start time-out.
//
// - Through the start helper (for a start that changes the user, the group or
//   the supplementary groups): the child made in the parent's memory execs at
//   once a small static program that the library carries (start_helper.h),
//   which runs the same steps in an address space of its own. A process that
//   shares the server's memory must never take other credentials: the kernel
//   applies the new credentials' rules to the shared memory (the whole JVM
//   becomes non-dumpable, its /proc files change owner), and any process of
//   the new user could signal, stop or trace a process that can write into
//   the server. CPython refuses vfork for the same reason; the JDK's spawn
//   helper is the same design. The exec of the helper costs about a tenth of a
//   millisecond, whatever the heap; the parent then times the child as the
//   parent of a fork does.
//
// - A fork: when __JNI_PROCESS_LAUNCH=fork asks for it, when the system
//   refuses a clone that shares the memory (a sandbox's filter, an emulator)
//   or when the watchdog or the helper cannot be had. The parent times the
//   child with a poll on the exec-outcome pipe.
//
// Whatever way, the parent works out everything the child needs before
// making it: the user and group ids, the argument vector, the environment the
// program will get and the names the PATH search will try. The child of a
// fork from a multi-threaded JVM holds a copy of every lock that some other
// thread held at that moment, and nobody will ever release those copies; a
// child in the parent's memory would even take the parent's locks. So
// between its making and the exec the child makes only system calls, in a
// fixed order (child_steps.h), writes its trace lines and, when a step fails,
// its report on the exec-outcome pipe. A step that failed in the parent's
// preparation (a user that does not exist) is reported by the child at the
// step that needs its result, so the outcome and the trace are those of a
// child that had looked it up itself.

#ifdef NP_TESTING
int64_t __start_timeout_second_ms = 1000;
#else
namespace {
constexpr int64_t __start_timeout_second_ms = 1000;
}
#endif

namespace {

constexpr ErrnoStatus kForkErrors[] = {{ENOMEM, PROC_OUT_OF_MEMORY}, {EAGAIN, PROC_OUT_OF_MEMORY}};
constexpr ErrnoStatus kPidPipeErrors[] = {{ENFILE, PROC_OUT_OF_FILE_HANDLES},
                                          {EMFILE, PROC_OUT_OF_FILE_HANDLES}};

constexpr int64_t kDefaultStartTimeoutSeconds = 120;
constexpr size_t kMaxTimeoutDigits = 5;

// Where the C library's execvp searches when PATH is not set.
constexpr char kDefaultSearchPath[] = "/bin:/usr/bin";
constexpr char kShell[] = "/bin/sh";

constexpr size_t kMaxLookupBuffer = size_t{1} << 26;

// The parent closes each descriptor once: Linux releases a descriptor even
// when close reports EINTR, and a second close could hit a descriptor that
// another thread has opened in the meantime.
void CloseInParent(int32_t& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// The intermediate child of a detached start has a single thread, so
// repeating an interrupted close there cannot hit anybody else's descriptor.
void CloseInChild(int fd) {
  while (close(fd) == -1 && errno == EINTR) {
  }
}

// Both ends of one pipe in the parent; whatever is still open when the start
// returns is closed.
struct PipeEnds {
  int32_t fds[2] = {-1, -1};
  PipeEnds() = default;
  PipeEnds(const PipeEnds&) = delete;
  PipeEnds& operator=(const PipeEnds&) = delete;
  ~PipeEnds() { CloseBoth(); }
  void CloseBoth() {
    CloseInParent(fds[0]);
    CloseInParent(fds[1]);
  }
  // The child's end must not be a standard descriptor, which the child is
  // about to redirect (a parent whose descriptors 0 to 2 are closed gets its
  // pipes there); the number is settled here because a helper that prepares
  // the child is told it in advance.
  void KeepWriteEndAboveStandardStreams() {
    if (fds[1] > 2) return;
    const int moved = fcntl(fds[1], F_DUPFD_CLOEXEC, 3);
    if (moved == -1) return;
    CloseInParent(fds[1]);
    fds[1] = moved;
  }
};

unsigned LowBits(const void* pointer) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(pointer)); }

size_t CountEntries(char* const* array) {
  size_t n = 0;
  if (array != nullptr) {
    while (array[n] != nullptr) ++n;
  }
  return n;
}

// An entry NAME=... of `entry`'s name (its text up to nameLength).
bool HasName(const char* entry, const char* name, size_t nameLength) {
  return strncmp(entry, name, nameLength) == 0 && entry[nameLength] == '=';
}

size_t InitialLookupBufferSize(int sizeQuery) {
  const long hint = sysconf(sizeQuery);
  return hint > 0 ? static_cast<size_t>(hint) : 16384;
}

// The reentrant lookups need a buffer for the entry's strings; an entry that
// does not fit (ERANGE) is looked up again with a larger one.
bool LookUpGroupId(const char* name, gid_t* gid) {
  for (size_t size = InitialLookupBufferSize(_SC_GETGR_R_SIZE_MAX); size <= kMaxLookupBuffer; size *= 2) {
    char* buffer = static_cast<char*>(malloc(size));
    if (buffer == nullptr) return false;
    group entry{};
    group* found = nullptr;
    int rc = 0;
    do {
      rc = getgrnam_r(name, &entry, buffer, size, &found);
    } while (rc == EINTR);
    if (rc == 0 && found != nullptr) *gid = found->gr_gid;
    free(buffer);
    if (rc != ERANGE) return rc == 0 && found != nullptr;
  }
  return false;
}

bool LookUpUserIds(const char* name, uid_t* uid, gid_t* gid) {
  for (size_t size = InitialLookupBufferSize(_SC_GETPW_R_SIZE_MAX); size <= kMaxLookupBuffer; size *= 2) {
    char* buffer = static_cast<char*>(malloc(size));
    if (buffer == nullptr) return false;
    passwd entry{};
    passwd* found = nullptr;
    int rc = 0;
    do {
      rc = getpwnam_r(name, &entry, buffer, size, &found);
    } while (rc == EINTR);
    if (rc == 0 && found != nullptr) {
      *uid = found->pw_uid;
      *gid = found->pw_gid;
    }
    free(buffer);
    if (rc != ERANGE) return rc == 0 && found != nullptr;
  }
  return false;
}

// The plan and the arrays the parent made for it.
struct PlanStorage {
  ChildPlan plan;
  char** mergedEnvironment = nullptr;
  // Without envp, for a child that does not fork: the array of environ as
  // the parent saw it right before the start (see CopyEnvironment).
  char** environmentCopy = nullptr;

  PlanStorage() = default;
  PlanStorage(const PlanStorage&) = delete;
  PlanStorage& operator=(const PlanStorage&) = delete;
  ~PlanStorage() {
    free(mergedEnvironment);
    free(plan.candidates);
    free(plan.scriptArgv);
    free(environmentCopy);
  }
};

// The names execvp would try for `file` in an environment whose PATH is
// `path` (null: not set), in one heap block: the pointer array, then the
// names. Returns false only when memory ran out.
bool BuildExecCandidates(const char* file, const char* path, ChildPlan* plan) {
  if (*file == '\0') {
    plan->noCandidateErrno = ENOENT;
    return true;
  }
  if (strchr(file, '/') != nullptr) {
    plan->candidates = static_cast<char**>(malloc(2 * sizeof(char*)));
    if (plan->candidates == nullptr) return false;
    plan->candidates[0] = const_cast<char*>(file);
    plan->candidates[1] = nullptr;
    return true;
  }
  const size_t fileLength = strlen(file);
  if (fileLength > NAME_MAX) {
    plan->noCandidateErrno = ENAMETOOLONG;
    return true;
  }
  plan->searchPath = true;
  if (path == nullptr) path = kDefaultSearchPath;

  // Directories of PATH longer than a path can be are skipped, as execvp
  // does; an empty one stands for the current directory.
  size_t count = 0;
  size_t bytes = 0;
  for (const char* p = path;; ++p) {
    const char* end = strchrnul(p, ':');
    const auto length = static_cast<size_t>(end - p);
    if (length < PATH_MAX) {
      ++count;
      bytes += length + 1 + fileLength + 1;
    }
    if (*end == '\0') break;
    p = end;
  }
  char* block = static_cast<char*>(malloc((count + 1) * sizeof(char*) + bytes));
  if (block == nullptr) return false;
  plan->candidates = reinterpret_cast<char**>(block);
  char* text = block + (count + 1) * sizeof(char*);
  size_t index = 0;
  for (const char* p = path;; ++p) {
    const char* end = strchrnul(p, ':');
    const auto length = static_cast<size_t>(end - p);
    if (length < PATH_MAX) {
      plan->candidates[index++] = text;
      memcpy(text, p, length);
      text += length;
      if (length > 0) *text++ = '/';
      memcpy(text, file, fileLength + 1);
      text += fileLength + 1;
    }
    if (*end == '\0') break;
    p = end;
  }
  plan->candidates[index] = nullptr;
  return true;
}

// The value of the first NAME=value entry, as getenv would find it.
const char* FindValue(char* const* environment, const char* name) {
  const size_t length = strlen(name);
  for (size_t i = 0; environment != nullptr && environment[i] != nullptr; ++i) {
    if (HasName(environment[i], name, length)) return environment[i] + length + 1;
  }
  return nullptr;
}

// Fills the plan; 0, or the errno of the allocation that failed.
int PrepareChildPlan(PlanStorage* storage, const char* executable, char** cmdLine, char* const* envp,
                     const char* workingDirectory, int64_t priority, char* const* stdHandleFiles,
                     int64_t umask, const char* groupName, const char* userName, int32_t processGroup) {
  ChildPlan* plan = &storage->plan;
  plan->workingDirectory = workingDirectory;
  plan->priority = priority;
  plan->stdHandleFiles = stdHandleFiles;
  plan->umask = umask;
  plan->groupName = groupName;
  plan->userName = userName;
  plan->processGroup = processGroup;
  ResolveChildIdentity(groupName, userName, &plan->identity);

  plan->executable = executable;
  plan->cmdLine = cmdLine;
  plan->envpPresent = envp != nullptr;
  const char* path = nullptr;
  if (envp != nullptr) {
    storage->mergedEnvironment = MergeChildEnvironment(environ, envp);
    if (storage->mergedEnvironment == nullptr) return ENOMEM;
    plan->environment = storage->mergedEnvironment;
    plan->mergedHasEnvironment = environ != nullptr || storage->mergedEnvironment[0] != nullptr;
    path = FindValue(storage->mergedEnvironment, "PATH");
  } else {
    path = getenv("PATH");
  }
  if (!BuildExecCandidates(executable, path, plan)) return ENOMEM;

  // The C library's execvp runs a file that the kernel cannot execute
  // (ENOEXEC) as a shell script; the shell's argument vector is made here,
  // with its slot 1 left for the name that failed.
  const size_t args = CountEntries(cmdLine);
  plan->scriptArgv = static_cast<char**>(malloc((args + 2) * sizeof(char*)));
  if (plan->scriptArgv == nullptr) return ENOMEM;
  plan->scriptArgv[0] = const_cast<char*>(kShell);
  plan->scriptArgv[1] = nullptr;
  for (size_t i = 1; i < args; ++i) plan->scriptArgv[i + 1] = cmdLine[i];
  plan->scriptArgv[args + 1] = nullptr;
  return 0;
}

bool IsShortDecimal(const char* text) {
  const size_t length = strlen(text);
  if (length < 1 || length > kMaxTimeoutDigits) return false;
  for (size_t i = 0; i < length; ++i) {
    if (isdigit(static_cast<unsigned char>(text[i])) == 0) return false;
  }
  return true;
}

int64_t MonotonicNanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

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

void KillAndReap(pid_t pid) {
  while (kill(pid, SIGKILL) == -1 && errno == EINTR) {
  }
  while (waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
  }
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

// A stack for a child made in the parent's memory, with a guard page below
// it; mapped per start and unmapped once clone has returned (the child has
// then exec'd or exited, or, where clone can only copy, runs on a copy).
// Room for the deepest step of the child with its trace lines (about 4 KB a
// line, 2 KB more for an entry or exit line, 4 KB for a redirect name) and a
// signal frame.
constexpr size_t kChildStackSize = size_t{128} * 1024;

struct ChildStack {
  void* base = MAP_FAILED;
  size_t length = 0;
  size_t guard = 0;
  ChildStack() = default;
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;
  ~ChildStack() {
    if (base != MAP_FAILED) munmap(base, length);
  }
  // False with errno set.
  bool Map() {
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    guard = page;
    length = (kChildStackSize + page - 1) / page * page + page;
    base = mmap(nullptr, length, PROT_READ | PROT_WRITE,
                MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return false;
    if (mprotect(base, page, PROT_NONE) == 0) return true;
    const int err = errno;
    munmap(base, length);
    base = MAP_FAILED;
    errno = err;
    return false;
  }
  // Where the stack begins: it grows down.
  void* Top() const { return static_cast<char*>(base) + length; }
  // Its lowest word, right above the guard page, holds the child's mark
  // (MarkInExec); the mapping starts it at 0.
  int* InExecMark() const { return reinterpret_cast<int*>(static_cast<char*>(base) + guard); }
};

// A copy of environ's array (not of its strings) for a child in the
// parent's memory: another thread of the parent may replace or shift the
// array (setenv, unsetenv) while the kernel reads it at the exec, and a
// forked child would have had a copy of its own. Null when there is no
// environment or no memory; the child then reads environ.
char** CopyEnvironment() {
  char** current = environ;
  if (current == nullptr) return nullptr;
  const size_t count = CountEntries(current);
  auto** copy = static_cast<char**>(malloc((count + 1) * sizeof(char*)));
  if (copy == nullptr) return nullptr;
  memcpy(copy, current, count * sizeof(char*));
  copy[count] = nullptr;
  return copy;
}

// --- Making the child ---------------------------------------------------------

constexpr int kSharedMemoryCloneFlags = CLONE_VM | CLONE_VFORK | SIGCHLD;
// What the watchdog needs to know of the child (see StartWatch).
constexpr int kWatchedCloneFlags = kSharedMemoryCloneFlags | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;

// clone refusing to share the memory at all (a sandbox's filter, an
// emulator, a kernel without it) rather than lacking resources: the start
// forks instead.
constexpr int kCloneRefusals[] = {EPERM, ENOSYS, EINVAL};

bool ForkRequested() {
  const char* launch = getenv("__JNI_PROCESS_LAUNCH");
  return launch != nullptr && strcmp(launch, "fork") == 0;
}

// A start that changes the user, the group or the supplementary groups.
bool ChangesCredentials(const ChildPlan& plan) {
  return plan.groupName != nullptr || plan.userName != nullptr;
}

// What a child made in the parent's memory needs, prepared by the parent and
// kept on its stack; the child only reads it.
struct SharedLaunch {
  const ChildPlan* plan = nullptr;
  bool attached = true;
  LocalTrace trace{};
  sigset_t parentMask{};  // the calling thread's, restored in the child
  int writeEnd = -1;      // the exec-outcome pipe's
  int* inExec = nullptr;  // in the stack of the child that execs: see MarkInExec
  bool execSeen = false;  // the parent found it marked once clone had returned
  bool timedOut = false;  // the watchdog killed the child
  // The start helper: its descriptor, and its argument vector and
  // environment (the plan); -1 when the child runs the steps itself.
  int helperFd = -1;
  char** helperArgv = nullptr;
  char** helperEnvp = nullptr;
  // The intermediate child of a detached start.
  const int32_t* outcomeFds = nullptr;
  const int32_t* pidFds = nullptr;
  void* grandchildStack = nullptr;
  StartWatch* watch = nullptr;
  // A pidfd of the grandchild, taken by the intermediate child while the
  // grandchild is still its child (so the id is still the grandchild's); the
  // intermediate shares the parent's descriptor table, so it is the
  // parent's. -1: none.
  int grandchildPidfd = -1;
};

// A child made in the parent's memory that hands its preparation to the
// helper. Every signal stays blocked until the exec, which gives every caught
// one its default action; the helper restores the parent's mask. Only the
// write end crosses the exec.
[[noreturn]] void ExecStartHelper(const SharedLaunch& launch) {
  const int writeEnd = ChildKeepOnlyOwnDescriptors(launch.writeEnd, std::array{launch.helperFd});
  fcntl(writeEnd, F_SETFD, 0);
  syscall(SYS_execveat, launch.helperFd, "", launch.helperArgv, launch.helperEnvp, AT_EMPTY_PATH);
  WriteExecOutcome(writeEnd, errno, PROC_SYSTEM_ERR);
  _exit(-1);
}

// The child made in the parent's memory (clone's start routine). Its own id
// is asked of the system; the cached main process id is the parent's.
int RunSharedMemoryChild(void* argument) {
  const auto& launch = *static_cast<const SharedLaunch*>(argument);
  if (launch.helperFd != -1) ExecStartHelper(launch);
  const int writeEnd = ChildKeepOnlyOwnDescriptors(launch.writeEnd);
  // A signal that arrives before the exec must not run one of the parent's
  // handlers (the JVM's) in a child that runs in the parent's memory.
  ChildResetCaughtSignals();
  ChildSetSignalMask(&launch.parentMask);
  const ChildTrace trace{launch.trace};
  trace.Line("Process ID being reset for Linux after FORK.  Pid is: %d\n",
             static_cast<int>(syscall(SYS_getpid)));
  RunChildSteps(*launch.plan, writeEnd, launch.attached, trace, launch.inExec);
}

// The child made by fork: it has a copy of everything. Before anything that
// could block it lets go of the parent's descriptors; the cached main process
// id is reset for it (the fork handler gave it a lock of its own).
[[noreturn]] void RunForkedChild(const ChildPlan& plan, int writeEnd, bool attached,
                                 const LocalTrace& state) {
  writeEnd = ChildKeepOnlyOwnDescriptors(writeEnd);
  linux_reset_pid();
  const ChildTrace trace{state};
  trace.Line("Process ID being reset for Linux after FORK.  Pid is: %d\n", linux_getpid());
  RunChildSteps(plan, writeEnd, attached, trace, nullptr);
}

// RunInParentMemory on a stack the caller has mapped; `watched` receives the
// child's id for the watchdog (null: not watched).
pid_t CloneOnStack(int (*child)(void*), void* argument, const ChildStack& stack, sigset_t* callersMask,
                   pid_t* watched, int extraFlags, int* err) {
  const int callersErrno = errno;
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, callersMask);
  const pid_t pid = watched != nullptr ? clone(child, stack.Top(), kWatchedCloneFlags | extraFlags, argument,
                                               watched, nullptr, watched)
                                       : clone(child, stack.Top(), kSharedMemoryCloneFlags, argument);
  *err = pid == -1 ? errno : 0;
  pthread_sigmask(SIG_SETMASK, callersMask, nullptr);
  errno = callersErrno;
  return pid;
}

}  // namespace

pid_t RunInParentMemory(int (*child)(void*), void* argument, sigset_t* callersMask, int* err) {
  ChildStack stack;
  if (!stack.Map()) {
    *err = errno;
    return -1;
  }
  return CloneOnStack(child, argument, stack, callersMask, nullptr, 0, err);
}

namespace {

// The calling process's capability sets, as the helper takes them, and
// whether the helper will have them all to take: a helper exec'd by root
// gets every capability of the bounding set (unless the root rule is off),
// any other only its ambient ones. A non-root server whose capabilities are
// not ambient forks instead, so that its child keeps them.
bool HelperCanTakeCapabilities(uint32_t (&capabilities)[6]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  for (int word = 0; word < 2; ++word) {
    capabilities[word * 3] = data[word].effective;
    capabilities[word * 3 + 1] = data[word].permitted;
    capabilities[word * 3 + 2] = data[word].inheritable;
  }
  const bool rootRule = (getuid() == 0 || geteuid() == 0) && (prctl(PR_GET_SECUREBITS) & SECBIT_NOROOT) == 0;
  if (rootRule) return true;
  for (int cap = 0; cap < 64; ++cap) {
    if ((data[cap / 32].permitted & (1U << (cap % 32))) == 0) continue;
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, cap, 0, 0) != 1) return false;
  }
  return true;
}

// The helper's part of the launch: its descriptor and the plan in the form
// it takes. False when the helper cannot be had (the start forks).
bool PrepareHelper(SharedLaunch* launch, PlanStorage* storage, char*** encoded) {
  HelperStart start;
  if (!HelperCanTakeCapabilities(start.capabilities)) {
    process_log("Start helper not available.  ERRNO: [%d].  Falling back to FORK.\n", EPERM);
    return false;
  }
  const int fd = StartHelperDescriptor();
  if (fd == -1) {
    process_log("Start helper not available.  ERRNO: [%d].  Falling back to FORK.\n", errno);
    return false;
  }
  start.writeEnd = launch->writeEnd;
  start.attached = launch->attached;
  start.trace = launch->trace;
  pthread_sigmask(SIG_SETMASK, nullptr, &start.mask);
  char** environment = storage->plan.environment != nullptr ? storage->plan.environment : environ;
  *encoded = EncodeChildPlan(storage->plan, environment, start);
  if (*encoded == nullptr) {
    process_log("Start helper not available.  ERRNO: [%d].  Falling back to FORK.\n", ENOMEM);
    return false;
  }
  static char name[] = "tolvane-start";
  static char* argv[] = {name, nullptr};
  launch->helperFd = fd;
  launch->helperArgv = argv;
  launch->helperEnvp = *encoded;
  return true;
}

// Makes the child (`child`: RunSharedMemoryChild, or the intermediate child
// of a detached start) in the caller's memory, unless a fork is asked for or
// needed. False when the caller is to fork instead. Otherwise *pid is the
// child's id, or -1 with *err the errno of what failed, to be reported as a
// failed fork would be.
bool LaunchSharingMemory(SharedLaunch* launch, PlanStorage* storage, int64_t deadline, int (*child)(void*),
                         pid_t* pid, int* err) {
  if (ForkRequested()) return false;
  char** encoded = nullptr;
  if (ChangesCredentials(storage->plan)) {
    if (!PrepareHelper(launch, storage, &encoded)) return false;
  } else if (!storage->plan.envpPresent) {
    storage->environmentCopy = CopyEnvironment();
    storage->plan.environment = storage->environmentCopy;
  }
  // Undone when the start forks after all.
  auto forkInstead = [&](int why) {
    process_log("Launch in the parent's memory refused.  ERRNO: [%d].  Falling back to FORK.\n", why);
    free(encoded);
    free(storage->environmentCopy);
    storage->environmentCopy = nullptr;
    storage->plan.environment = storage->mergedEnvironment;
    return false;
  };
  ChildStack stack;
  ChildStack grandchildStack;
  if (!stack.Map() || (!launch->attached && !grandchildStack.Map())) {
    free(encoded);
    *err = errno;
    *pid = -1;
    return true;
  }
  const ChildStack& execing = launch->attached ? stack : grandchildStack;
  if (!launch->attached) launch->grandchildStack = grandchildStack.Top();
  launch->inExec = execing.InExecMark();
  StartWatch watch;
  watch.deadline = deadline;
  watch.timesGrandchild = !launch->attached;
  launch->watch = &watch;
  if (!WatchStart(&watch)) return forkInstead(errno);
  // The intermediate child of a detached start shares the descriptor table
  // (see grandchildPidfd).
  *pid = CloneOnStack(child, launch, stack, &launch->parentMask, &watch.child,
                      launch->attached ? 0 : CLONE_FILES, err);
  launch->timedOut = UnwatchStart(&watch);
  launch->watch = nullptr;
  free(encoded);
  if (*pid != -1) {
    launch->execSeen = std::atomic_ref<int>(*launch->inExec).load(std::memory_order_acquire) == 1;
    return true;
  }
  if (!IsOneOf(kCloneRefusals, *err)) return true;
  encoded = nullptr;
  return forkInstead(*err);
}

}  // namespace

NP_PRIVATE char** GenerateCmdLine(char* const* argv, const char* executable) {
  const TraceScope trace("GenerateCmdLine()");
  process_log("Checking command line arg array being passed in.  Pointer value is: [0x%x]\n", LowBits(argv));
  const size_t n = CountEntries(argv);
  auto** cmdLine = static_cast<char**>(malloc((n + 2) * sizeof(char*)));
  if (cmdLine == nullptr) return nullptr;
  const size_t length = strlen(executable);
  auto* name = static_cast<char*>(malloc(length + 1));
  if (name == nullptr) {
    free(cmdLine);
    return nullptr;
  }
  memcpy(name, executable, length + 1);
  cmdLine[0] = name;
  for (size_t i = 0; i < n; ++i) cmdLine[i + 1] = argv[i];
  cmdLine[n + 1] = nullptr;
  return cmdLine;
}

void FreeCmdLine(char** cmdLine) {
  const TraceScope trace("FreeCmdLine()");
  if (cmdLine == nullptr) return;
  free(cmdLine[0]);
  free(cmdLine);
}

NP_PRIVATE int32_t InitializePipe(int32_t fds[2], int32_t* sysErr) {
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

NP_PRIVATE int64_t unix_getStartProcessTimeout(void) {
  const TraceScope trace("unix_getStartProcessTimeout()");
  const int64_t seconds = StartTimeoutSeconds();
  process_log("Setting process creation timeout to: [%d] seconds.\n", static_cast<int>(seconds));
  return seconds;
}

// The parent's half of the exec-outcome message (the child's is
// WriteExecOutcome).
int32_t ReadExecOutcome(int fd, int32_t* sysErr) {
  int32_t childErr = 0;
  ssize_t got = 0;
  // A message cut short sets no errno of its own: report 0 then, not a value
  // some earlier call left behind.
  errno = 0;
  do {
    got = read(fd, &childErr, sizeof childErr);
  } while (got == -1 && errno == EINTR);
  if (got == 0) return PROC_SUCCESS;
  if (got != sizeof childErr) {
    *sysErr = errno;
    return PROC_SYSTEM_ERR;
  }
  *sysErr = childErr;
  int32_t status = 0;
  do {
    got = read(fd, &status, sizeof status);
  } while (got == -1 && errno == EINTR);
  return got == sizeof status ? status : PROC_SYSTEM_ERR;
}

NP_PRIVATE int32_t WaitForExecOutcome(int32_t fds[2], int32_t* sysErr, const OutcomeWait& how) {
  const TraceScope trace("WaitForExecOutcome()");
  const int64_t seconds = unix_getStartProcessTimeout();
  CloseInParent(fds[1]);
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
  if (!how.keepReadEnd) CloseInParent(fds[0]);
  return status;
}

namespace {

// The start time-out's end, on the monotonic clock.
int64_t StartDeadline() {
  return MonotonicNanos() + StartTimeoutSeconds() * __start_timeout_second_ms * 1'000'000;
}

}  // namespace

void ResolveChildIdentity(const char* groupName, const char* userName, ChildIdentity* identity) {
  *identity = ChildIdentity{};
  identity->forcePrimaryGroup = getenv("__JNI_PROCESS_DISABLE_FORCEGROUP") == nullptr;
  if (groupName != nullptr) identity->groupFound = LookUpGroupId(groupName, &identity->groupId);
  if (userName != nullptr) {
    identity->userFound = LookUpUserIds(userName, &identity->userId, &identity->userPrimaryGroupId);
  }
}

char** MergeChildEnvironment(char* const* inherited, char* const* envp) {
  const size_t inheritedCount = CountEntries(inherited);
  auto** merged = static_cast<char**>(malloc((inheritedCount + CountEntries(envp) + 1) * sizeof(char*)));
  if (merged == nullptr) return nullptr;
  size_t count = 0;
  for (; count < inheritedCount; ++count) merged[count] = inherited[count];
  for (size_t e = 0; envp != nullptr && envp[e] != nullptr; ++e) {
    char* entry = envp[e];
    if (const char* equals = strchr(entry, '='); equals != nullptr) {
      // putenv: the first entry of that name is replaced, or one is added.
      const auto nameLength = static_cast<size_t>(equals - entry);
      size_t i = 0;
      while (i < count && !HasName(merged[i], entry, nameLength)) ++i;
      merged[i] = entry;
      if (i == count) ++count;
    } else if (entry[0] != '\0') {
      // putenv of a bare name unsets it: every entry of that name goes.
      const size_t nameLength = strlen(entry);
      size_t kept = 0;
      for (size_t i = 0; i < count; ++i) {
        if (!HasName(merged[i], entry, nameLength)) merged[kept++] = merged[i];
      }
      count = kept;
    }
  }
  merged[count] = nullptr;
  return merged;
}

int32_t unix_CreateProcess(const char* executable, char* const* argv, char* const* envp,
                           const char* workingDirectory, int64_t priority, char* const* stdHandleFiles,
                           int64_t umask, const char* groupName, const char* userName, int32_t processGroup,
                           ProcessRecord* record, int32_t* sysErr) {
  const TraceScope trace("unix_CreateProcess()");
  char** cmdLine = GenerateCmdLine(argv, executable);
  if (cmdLine == nullptr) {
    *sysErr = errno;
    return PROC_SYSTEM_ERR;
  }
  PlanStorage storage;
  if (const int err = PrepareChildPlan(&storage, executable, cmdLine, envp, workingDirectory, priority,
                                       stdHandleFiles, umask, groupName, userName, processGroup);
      err != 0) {
    *sysErr = err;
    FreeCmdLine(cmdLine);
    return PROC_SYSTEM_ERR;
  }

  *sysErr = 0;
  PipeEnds outcome;
  if (InitializePipe(outcome.fds, sysErr) != PROC_SUCCESS) {
    FreeCmdLine(cmdLine);
    return PROC_SYSTEM_ERR;
  }
  outcome.KeepWriteEndAboveStandardStreams();
  // Caches the main process id, so that the child's trace set-up finds it
  // and starts no probe thread there.
  linux_getpid();
  const int64_t deadline = StartDeadline();
  SharedLaunch launch;
  launch.plan = &storage.plan;
  // The trace state every kind of child gets (see child_trace.h).
  launch.trace = process_log_child_state();
  launch.writeEnd = outcome.fds[1];
  pid_t pid = -1;
  int forkErrno = 0;
  if (!LaunchSharingMemory(&launch, &storage, deadline, RunSharedMemoryChild, &pid, &forkErrno)) {
    pid = fork();
    forkErrno = errno;
  }
  snprintf(record->pid, kPidTextSize, "%d", static_cast<int>(pid));
  if (pid == -1) {
    *sysErr = forkErrno;
    FreeCmdLine(cmdLine);
    process_log("FORK failed.  ERRNO: [%d]\n", *sysErr);
    outcome.CloseBoth();
    return StatusForErrno(kForkErrors, forkErrno, PROC_SYSTEM_ERR);
  }
  if (pid == 0) RunForkedChild(storage.plan, outcome.fds[1], true, launch.trace);

  *sysErr = 0;
  OutcomeWait how;
  how.execSeen = launch.execSeen;
  how.timedOut = launch.timedOut;
  how.deadline = deadline;
  const int32_t status = WaitForExecOutcome(outcome.fds, sysErr, how);
  process_log("WaitForExecOutcome completed.  Return value was: [%d] and sysErr was: [%d]\n", status,
              *sysErr);
  // A child that failed or did not report in time leaves no process behind.
  if (status != PROC_SUCCESS) KillAndReap(atoi(record->pid));
  record->state = status == PROC_SUCCESS ? 1 : 0;
  FreeCmdLine(cmdLine);
  return status;
}

namespace {

// The intermediate child's end: it tells the parent the grandchild's id (or
// nothing, when the grandchild could not be made) and exits.
[[noreturn]] void ReportGrandchild(pid_t grandchild, const int32_t outcome[2], const int32_t pids[2]) {
  if (grandchild == -1) {
    CloseInChild(outcome[0]);
    CloseInChild(outcome[1]);
    CloseInChild(pids[0]);
    CloseInChild(pids[1]);
    _exit(-1);
  }
  const int32_t id = grandchild;
  [[maybe_unused]] const ssize_t written = write(pids[1], &id, sizeof id);
  CloseInChild(pids[0]);
  CloseInChild(pids[1]);
  CloseInChild(outcome[0]);
  CloseInChild(outcome[1]);
  _exit(0);
}

// Lives only to fork the grandchild and tell the parent its id. It keeps the
// two write ends it hands on and lets go of every other descriptor first.
[[noreturn]] void RunIntermediateChild(const ChildPlan& plan, const PipeEnds& outcome, const PipeEnds& pids,
                                       const LocalTrace& trace) {
  ChildKeepOnlyOwnDescriptors(outcome.fds[1], std::array{pids.fds[1]});
  const pid_t grandchild = fork();
  if (grandchild == 0) RunForkedChild(plan, outcome.fds[1], false, trace);
  ReportGrandchild(grandchild, outcome.fds, pids.fds);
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
  pid_t* slot = &launch->watch->grandchild;
  const pid_t grandchild =
      clone(RunSharedMemoryChild, launch->grandchildStack, kWatchedCloneFlags, launch, slot, nullptr, slot);
  if (grandchild == -1) _exit(-1);
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, grandchild, 0));
  std::atomic_ref<int>(launch->grandchildPidfd).store(pidfd, std::memory_order_release);
  const int32_t id = grandchild;
  [[maybe_unused]] const ssize_t written = write(launch->pidFds[1], &id, sizeof id);
  _exit(0);
}

// After a time-out of a detached start: the grandchild is no child of ours,
// and once it has ended its id may be anybody's. Through a pidfd (taken by
// the intermediate child while the grandchild was still its child, or by the
// parent as soon as it had the id) the signal reaches the grandchild or
// nobody. Without one (no pidfds here): the grandchild holds the exec-outcome write end until it execs or
// ends, and every process that this library makes lets go of it first; so
// while the pipe stays silent, the grandchild is still preparing, and a pidfd
// taken then is its own.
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
      while (kill(grandchild, SIGKILL) == -1 && errno == EINTR) {
      }
    }
  }
  if (pidfd != -1) close(pidfd);
}

// Closes the grandchild's pidfd on every path of a detached start.
struct PidfdOwner {
  int fd = -1;
  PidfdOwner() = default;
  PidfdOwner(const PidfdOwner&) = delete;
  PidfdOwner& operator=(const PidfdOwner&) = delete;
  ~PidfdOwner() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

int32_t unix_CreateDetachedProcess(const char* executable, char* const* argv, char* const* envp,
                                   const char* workingDirectory, int64_t priority,
                                   char* const* stdHandleFiles, int64_t umask, const char* groupName,
                                   const char* userName, int32_t processGroup, ProcessRecord* record,
                                   int32_t* sysErr) {
  const TraceScope trace("unix_CreateDetachedProcess()");
  int32_t grandchild = 0;
  char** cmdLine = GenerateCmdLine(argv, executable);
  if (cmdLine == nullptr) {
    *sysErr = errno;
    return PROC_SYSTEM_ERR;
  }
  PlanStorage storage;
  if (const int err = PrepareChildPlan(&storage, executable, cmdLine, envp, workingDirectory, priority,
                                       stdHandleFiles, umask, groupName, userName, processGroup);
      err != 0) {
    *sysErr = err;
    FreeCmdLine(cmdLine);
    return PROC_SYSTEM_ERR;
  }

  *sysErr = 0;
  PipeEnds outcome;
  if (InitializePipe(outcome.fds, sysErr) != PROC_SUCCESS) {
    FreeCmdLine(cmdLine);
    return PROC_SYSTEM_ERR;
  }
  outcome.KeepWriteEndAboveStandardStreams();
  PipeEnds pids;
  if (pipe2(pids.fds, O_CLOEXEC) == -1) {
    const int32_t status = StatusForErrno(kPidPipeErrors, errno, PROC_SYSTEM_ERR);
    outcome.CloseBoth();
    FreeCmdLine(cmdLine);
    return status;
  }

  linux_getpid();
  const int64_t deadline = StartDeadline();
  SharedLaunch launch;
  launch.plan = &storage.plan;
  launch.trace = process_log_child_state();
  launch.attached = false;
  launch.writeEnd = outcome.fds[1];
  launch.outcomeFds = outcome.fds;
  launch.pidFds = pids.fds;
  pid_t intermediate = -1;
  int forkErrno = 0;
  if (!LaunchSharingMemory(&launch, &storage, deadline, RunSharedMemoryIntermediate, &intermediate,
                           &forkErrno)) {
    intermediate = fork();
    forkErrno = errno;
  }
  if (intermediate == -1) {
    *sysErr = forkErrno;
    outcome.CloseBoth();
    pids.CloseBoth();
    FreeCmdLine(cmdLine);
    return StatusForErrno(kForkErrors, *sysErr, PROC_SYSTEM_ERR);
  }
  if (intermediate == 0) RunIntermediateChild(storage.plan, outcome, pids, launch.trace);
  PidfdOwner grandchildPidfd;
  grandchildPidfd.fd = launch.grandchildPidfd;

  // The intermediate child reports at once; one that does not within the
  // start time-out (a forked one stuck on a lock it copied) is killed.
  CloseInParent(pids.fds[1]);
  ssize_t got = 0;
  const int64_t remaining = deadline - MonotonicNanos();
  // A poll that fails (not a time-out) leaves the blocking read.
  if (WaitReadable(pids.fds[0], remaining < 0 ? 0 : remaining) != 0) {
    do {
      got = read(pids.fds[0], &grandchild, sizeof grandchild);
    } while (got == -1 && errno == EINTR);
  } else {
    while (kill(intermediate, SIGKILL) == -1 && errno == EINTR) {
    }
  }
  CloseInParent(pids.fds[0]);
  while (waitpid(intermediate, nullptr, 0) == -1 && errno == EINTR) {
  }
  if (got != sizeof grandchild) {
    outcome.CloseBoth();
    FreeCmdLine(cmdLine);
    return PROC_SYSTEM_ERR;
  }

  snprintf(record->pid, kPidTextSize, "%d", grandchild);
  // A forked intermediate child cannot hand over a pidfd: take one at once,
  // while the grandchild has barely started its preparation.
  if (grandchildPidfd.fd == -1 && grandchild > 0) {
    grandchildPidfd.fd = static_cast<int>(syscall(SYS_pidfd_open, grandchild, 0));
  }
  *sysErr = 0;
  OutcomeWait how;
  how.execSeen = launch.execSeen;
  how.timedOut = launch.timedOut;
  how.deadline = deadline;
  how.keepReadEnd = true;
  const int32_t status = WaitForExecOutcome(outcome.fds, sysErr, how);
  // The grandchild is no child of this process: it is killed after a
  // time-out (unless the watchdog did that already), but never waited for
  // here.
  if (status == PROC_CREATE_TIMEOUT && !launch.timedOut) {
    KillTimedOutGrandchild(grandchild, grandchildPidfd.fd, outcome.fds[0]);
  }
  CloseInParent(outcome.fds[0]);
  record->state = status == PROC_SUCCESS ? 1 : 0;
  FreeCmdLine(cmdLine);
  return status;
}

int32_t unix_spawnProcess(ProcessRecord* record, int32_t detached, int32_t* sysErr) {
  const TraceScope trace("unix_spawnProcess()");
  // Started already: a record is spawned at most once.
  if (atoi(record->pid) != 0) return PROC_SUCCESS;
  int32_t status = PROC_SUCCESS;
  if (detached != 0) {
    process_log("Calling unix_CreateDetachedProcess.\n");
    status =
        unix_CreateDetachedProcess(record->executable, record->argv, record->envp, record->workingDirectory,
                                   record->priority, record->stdHandleFiles, record->umask, record->groupName,
                                   record->userName, record->processGroup, record, sysErr);
  } else {
    process_log("Calling unix_CreateProcess.\n");
    status = unix_CreateProcess(record->executable, record->argv, record->envp, record->workingDirectory,
                                record->priority, record->stdHandleFiles, record->umask, record->groupName,
                                record->userName, record->processGroup, record, sysErr);
  }
  process_log("Result from spawn was: [%d].\n", status);
  return status;
}

// ---------------------------------------------------------------------------
// Supervision, signals and release
//
// A child of this process is watched through waitpid, which yields its exit
// status once. Any other process (adopted by id, the current process, or a
// child whose status was collected elsewhere) can only be probed with the null
// signal; its exit code is never learned. stateLock is taken for one short
// read or update at a time and never across waitpid, kill or sleep.

namespace {

constexpr int32_t kSleepInterval = 2;  // seconds between the polls of a wait

struct LockGuard {
  pthread_mutex_t* mutex;
  explicit LockGuard(pthread_mutex_t* m) : mutex(m) { pthread_mutex_lock(mutex); }
  ~LockGuard() { pthread_mutex_unlock(mutex); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
};

struct FdGuard {
  int fd;
  explicit FdGuard(int f) : fd(f) {}
  ~FdGuard() {
    if (fd >= 0) close(fd);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
};

int32_t ReadState(ProcessRecord* record) {
  LockGuard lock(&record->stateLock);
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
  record->reaped = 1;
  return true;
}

// Once we have collected a child's exit status its id is free, and the
// system may already have given it to another process: a signal sent by id
// would reach that one. Such a record is never signalled again.
bool ReapedByUs(ProcessRecord* record) {
  bool reaped = false;
  {
    LockGuard lock(&record->stateLock);
    reaped = record->reaped != 0;
  }
  if (reaped) {
    process_log("Process (PID): [%s] has ended and its exit status was collected.  Not signaling it.\n",
                record->pid);
  }
  return reaped;
}

// kill(), repeated while a signal interrupts it: 0 when the call succeeded,
// else the errno of the last call.
int SendSignal(pid_t pid, int signal) {
  int result = 0;
  int err = 0;
  do {
    errno = 0;
    result = kill(pid, signal);
    err = errno;
  } while (result == -1 && err == EINTR);
  return result == 0 ? 0 : err;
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
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  FdGuard file(open(path, O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) return 0;
  // "pid (comm) S ...": comm may hold blanks and parentheses, so the state
  // follows the last ')'. comm is at most 16 bytes, well inside the buffer.
  char text[256];
  ssize_t length = 0;
  do {
    length = read(file.fd, text, sizeof text - 1);
  } while (length == -1 && errno == EINTR);
  if (length <= 0) return 0;
  text[length] = '\0';
  const char* paren = strrchr(text, ')');
  if (paren == nullptr || paren[1] != ' ' || paren[2] == '\0') return 0;
  return paren[2];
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
    LockGuard lock(&record->stateLock);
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

  int probe = 0;
  int probeErr = 0;
  do {
    errno = 0;
    probe = kill(pid, 0);
    probeErr = errno;
  } while (probe == -1 && probeErr == EINTR);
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
    LockGuard lock(&record->stateLock);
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

void unix_doneWithProcess(ProcessRecord* record) {
  TraceScope trace("unix_doneWithProcess()");
  if (record == nullptr) return;
  process_log("Destroying mutex for process (PID): [%s]\n", record->pid);
  pthread_mutex_destroy(&record->stateLock);
  pthread_mutex_destroy(&record->waiterLock);
}

void unix_DeallocateProcessSpawnData(ProcessRecord* record) {
  TraceScope trace("unix_DeallocateProcessSpawnData()");
  if (record == nullptr) return;
  for (char** text : std::array{&record->executable, &record->workingDirectory, &record->userName,
                                &record->groupName, &record->opaqueText}) {
    free(*text);
    *text = nullptr;
  }
  for (char*** array : std::array{&record->argv, &record->envp, &record->stdHandleFiles}) {
    ReleaseCStrArray(*array);
    *array = nullptr;
  }
}

// ---------------------------------------------------------------------------
// Identity of the current process: the names of its real user and group, the
// user's home directory, and changes of its user or group.
//
// Several Java threads may ask at once, so every call brings its own entry
// and buffer and uses only the reentrant lookups; nothing is shared and no
// lock is taken.

namespace {

// The lookups keep every string of an entry in this buffer. It does not grow:
// an entry that does not fit fails with ERANGE, reported as out of memory.
constexpr size_t kLookupBufferSize = 8196;
using LookupBuffer = std::array<char, kLookupBufferSize>;

// Stands, in the table, for the not-found status of the operation that asks.
constexpr int32_t kNotFoundStatus = -1;

struct LookupError {
  int error;
  int32_t status;
};

// What a lookup's error number means. 0 is a plain "no such entry"; the other
// not-found errors are what some database modules report for the same.
constexpr std::array<LookupError, 9> kLookupErrors = {{
    {0, kNotFoundStatus},
    {EPERM, kNotFoundStatus},
    {ENOENT, kNotFoundStatus},
    {ESRCH, kNotFoundStatus},
    {EBADF, kNotFoundStatus},
    {ENOMEM, PROC_OUT_OF_MEMORY},
    {ERANGE, PROC_OUT_OF_MEMORY},
    {EMFILE, PROC_OUT_OF_FILE_HANDLES},
    {ENFILE, PROC_OUT_OF_FILE_HANDLES},
}};

// The reentrant lookups return their error number (0 with no entry when the
// entry does not exist); each is repeated while a signal interrupts it.
int LookupUserById(uid_t uid, passwd* record, LookupBuffer& buffer, passwd** entry) {
  int error = 0;
  do {
    *entry = nullptr;
    error = getpwuid_r(uid, record, buffer.data(), buffer.size(), entry);
  } while (error == EINTR);
  return error;
}

int LookupUserByName(const char* name, passwd* record, LookupBuffer& buffer, passwd** entry) {
  int error = 0;
  do {
    *entry = nullptr;
    error = getpwnam_r(name, record, buffer.data(), buffer.size(), entry);
  } while (error == EINTR);
  return error;
}

int LookupGroupById(gid_t gid, group* record, LookupBuffer& buffer, group** entry) {
  int error = 0;
  do {
    *entry = nullptr;
    error = getgrgid_r(gid, record, buffer.data(), buffer.size(), entry);
  } while (error == EINTR);
  return error;
}

int LookupGroupByName(const char* name, group* record, LookupBuffer& buffer, group** entry) {
  int error = 0;
  do {
    *entry = nullptr;
    error = getgrnam_r(name, record, buffer.data(), buffer.size(), entry);
  } while (error == EINTR);
  return error;
}

// Hands a database text to Java's side in UTF-8; a text the converter cannot
// take is passed on as it is. It always ends within the caller's buffer. A
// buffer of no bytes cannot hold even the terminator and is left alone.
void StoreAsUtf8(char* dest, uint64_t size, const char* text) {
  if (size == 0) return;
  if (process_stringConverterToUTF8(dest, text, size) == nullptr) process_boundedCopy(dest, text, size);
  dest[size - 1] = '\0';
}

// The process's supplementary group list, held while a change of user is
// under way so that a refused change can put it back. Most lists fit on the
// stack; a longer one goes to the heap for the duration of the call.
class SupplementaryGroups {
 public:
  SupplementaryGroups() = default;
  ~SupplementaryGroups() {
    if (list_ != local_.data()) free(list_);
  }
  SupplementaryGroups(const SupplementaryGroups&) = delete;
  SupplementaryGroups& operator=(const SupplementaryGroups&) = delete;

  // False, with errno set, when the list cannot be read.
  bool Save() {
    const int n = getgroups(0, nullptr);
    if (n < 0) return false;
    if (static_cast<size_t>(n) > local_.size()) {
      list_ = static_cast<gid_t*>(malloc(static_cast<size_t>(n) * sizeof(gid_t)));
      if (list_ == nullptr) {
        list_ = local_.data();
        errno = ENOMEM;
        return false;
      }
    }
    count_ = getgroups(n, list_);
    return count_ >= 0;
  }

  // errno stays that of the refusal being reported.
  void Restore() const {
    const int saved = errno;
    setgroups(static_cast<size_t>(count_), list_);
    errno = saved;
  }

 private:
  std::array<gid_t, 64> local_{};
  gid_t* list_ = local_.data();
  int count_ = 0;
};

}  // namespace

int32_t unix_LookupFailureStatus(int error, int32_t notFoundStatus) {
  for (const LookupError& known : kLookupErrors) {
    if (known.error == error) return known.status == kNotFoundStatus ? notFoundStatus : known.status;
  }
  return PROC_SYSTEM_ERR;
}

int32_t unix_getUser(char* name, uint64_t size, int32_t* sysErr) {
  TraceScope trace("unix_getUser()");
  if (name == nullptr) {
    process_log("The buffer for name storage passed in was NULL\n");
    return PROC_SYSTEM_ERR;
  }
  const uid_t uid = getuid();
  process_log("Obtained UID: [%d]\n", static_cast<int>(uid));

  passwd record{};
  LookupBuffer buffer{};
  passwd* entry = nullptr;
  const int error = LookupUserById(uid, &record, buffer, &entry);
  if (entry == nullptr) {
    *sysErr = error;
    const int32_t status = unix_LookupFailureStatus(error, PROC_INVALID_USERNAME);
    process_log(
        "A failure was obtained while getting the current username as a utf8 string.  Return: [%d].  "
        "ERRNO: [%d].\n",
        status, error);
    return status;
  }
  if (entry->pw_name == nullptr) {
    process_log("A structure was obtained for UID: [%d] but the name was NULL inside it.\n",
                static_cast<int>(uid));
    *sysErr = 0;
    return PROC_INVALID_USERNAME;
  }
  StoreAsUtf8(name, size, entry->pw_name);
  process_log("Mapped UID: [%d] to username: [%s]\n", static_cast<int>(uid), entry->pw_name);
  return PROC_SUCCESS;
}

int32_t unix_getGroup(char* name, uint64_t size, int32_t* sysErr) {
  TraceScope trace("unix_getGroup()");
  if (name == nullptr) {
    process_log("The buffer for name storage passed in was NULL.\n");
    return PROC_SYSTEM_ERR;
  }
  const gid_t gid = getgid();
  process_log("Obtained GID: [%d]\n", static_cast<int>(gid));

  group record{};
  LookupBuffer buffer{};
  group* entry = nullptr;
  const int error = LookupGroupById(gid, &record, buffer, &entry);
  if (entry == nullptr) {
    *sysErr = error;
    const int32_t status = unix_LookupFailureStatus(error, PROC_INVALID_GROUP);
    process_log(
        "A failure was obtained while getting the current groupname as a utf8 string.  Return: [%d].  "
        "ERRNO: [%d].\n",
        status, error);
    return status;
  }
  if (entry->gr_name == nullptr) {
    process_log("A structure was obtained for GID: [%d] but the group name was NULL inside it.\n",
                static_cast<int>(gid));
    *sysErr = 0;
    return PROC_INVALID_GROUP;
  }
  StoreAsUtf8(name, size, entry->gr_name);
  process_log("Mapped GID: [%d] to group: [%s]\n", static_cast<int>(gid), entry->gr_name);
  return PROC_SUCCESS;
}

int32_t unix_getUserHomeDirectory(char* directory, uint64_t size, int32_t* sysErr) {
  TraceScope trace("unix_getUserHomeDirectory()");
  if (directory == nullptr) {
    process_log("The buffer for name storage passed in was NULL\n");
    return PROC_SYSTEM_ERR;
  }
  const uid_t uid = getuid();
  process_log("Obtained UID: [%d]\n", static_cast<int>(uid));

  passwd record{};
  LookupBuffer buffer{};
  passwd* entry = nullptr;
  const int error = LookupUserById(uid, &record, buffer, &entry);
  if (entry == nullptr) {
    *sysErr = error;
    const int32_t status = unix_LookupFailureStatus(error, PROC_INVALID_USERNAME);
    process_log(
        "A failure was obtained while getting the current user home directory as a utf8 string.  Return: "
        "[%d].  ERRNO: [%d].\n",
        status, error);
    return status;
  }
  if (entry->pw_dir == nullptr) {
    // Login programs put such a user into the root directory; so do we.
    StoreAsUtf8(directory, size, "/");
    process_log(
        "A structure was obtained for UID: [%d] but the home directory name was NULL inside it.  "
        "Therefore, setting home directory to: [/]\n",
        static_cast<int>(uid));
    *sysErr = 0;
    return PROC_SUCCESS;
  }
  StoreAsUtf8(directory, size, entry->pw_dir);
  process_log("Mapped UID: [%d] home directory to: [%s]\n", static_cast<int>(uid), entry->pw_dir);
  return PROC_SUCCESS;
}

int32_t unix_setUser(const char* user, int32_t* sysErr) {
  TraceScope trace("unix_setUser()");
  process_log("Attempting to set process to user: [%s]\n", user);

  passwd record{};
  LookupBuffer buffer{};
  passwd* entry = nullptr;
  const int error = LookupUserByName(user, &record, buffer, &entry);
  if (entry == nullptr) {
    *sysErr = error;
    const int32_t status = unix_LookupFailureStatus(error, PROC_INVALID_USERNAME);
    process_log(
        "A failure occured while obtaining the passwd structure for username [%s].  Return: [%d].  ERRNO: "
        "[%d].\n",
        user, status, error);
    return status;
  }
  const uid_t uid = entry->pw_uid;
  process_log("Obtained user: [%s] UID: [%d]\n", user, static_cast<int>(uid));
  // A privileged process that gives up root must not keep root's supplementary
  // groups: once the user id has changed they could never be dropped again.
  // It takes the new user's groups instead, as a login does; the group id
  // itself stays as it is. The C library applies both changes to every
  // thread of the process. The old list is kept until the user id has
  // changed: a refused change (setuid can fail, EAGAIN or an id the user
  // namespace does not map) must leave the process as it was.
  const bool dropsRoot = geteuid() == 0 && uid != 0;
  SupplementaryGroups previous;
  if (dropsRoot && (!previous.Save() || initgroups(entry->pw_name, entry->pw_gid) != 0)) {
    *sysErr = errno;
    process_log("Failed to set process to user: [%s] which has UID: [%d].  ERRNO: [%d]\n", user,
                static_cast<int>(uid), *sysErr);
    return PROC_ACCESS_DENIED;
  }
  if (setuid(uid) != 0) {
    *sysErr = errno;
    if (dropsRoot) previous.Restore();
    process_log("Failed to set process to user: [%s] which has UID: [%d].  ERRNO: [%d]\n", user,
                static_cast<int>(uid), *sysErr);
    return PROC_ACCESS_DENIED;
  }
  return PROC_SUCCESS;
}

int32_t unix_setGroup(const char* group, int32_t* sysErr) {
  TraceScope trace("unix_setGroup()");
  process_log("Attempting to set process to group: [%s]\n", group);

  struct group record {};
  LookupBuffer buffer{};
  struct group* entry = nullptr;
  const int error = LookupGroupByName(group, &record, buffer, &entry);
  if (entry == nullptr) {
    *sysErr = error;
    const int32_t status = unix_LookupFailureStatus(error, PROC_INVALID_GROUP);
    process_log(
        "A failure occured while obtaining the group structure for groupname [%s].  Return: [%d].  ERRNO: "
        "[%d].\n",
        group, status, error);
    return status;
  }
  const gid_t gid = entry->gr_gid;
  process_log("Obtained group: [%s] UID: [%d]\n", group, static_cast<int>(gid));
  // Only the group id changes; the supplementary group list is kept.
  if (setgid(gid) != 0) {
    *sysErr = errno;
    process_log("Failed to set process to group: [%s] which has GID: [%d].  ERRNO: [%d]\n", group,
                static_cast<int>(gid), *sysErr);
    return PROC_ACCESS_DENIED;
  }
  return PROC_SUCCESS;
}
