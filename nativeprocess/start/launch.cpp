// The making of a child: the only place where a start clones or forks. What
// the child runs first is in child_launch.cpp, its steps in child_steps.cpp,
// the plan it follows in start_plan.cpp.
//
// A start makes a child of the calling thread in one of three ways, chosen
// once at every start (ChooseLaunch, launch_choice.h) and made by one switch
// (LaunchChild); a clone refused at run time is the one fall-back, to a fork:
//
// - In the parent's memory (the default for a start that keeps the server's
//   user and groups): clone with CLONE_VM | CLONE_VFORK on a stack of our own,
//   as the C library's posix_spawn does; where clone3 can be had, with
//   CLONE_CLEAR_SIGHAND too, so that the kernel, not the child, puts the
//   server's caught signals back to their defaults. A fork copies the parent's page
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
//   built without a C library (start_helper_libc.cpp: each call its steps
//   make is the system call it stands for, so nothing a preloaded library or
//   the C library's start-up does can enter it), which runs the same steps
//   in an address space of its own. A process that
//   shares the server's memory must never take other credentials: the kernel
//   applies the new credentials' rules to the shared memory (the whole JVM
//   becomes non-dumpable, its /proc files change owner), and any process of
//   the new user could signal, stop or trace a process that can write into
//   the server. CPython refuses vfork for the same reason; the JDK's spawn
//   helper is the same design. The exec of the helper costs about a tenth of a
//   millisecond, whatever the heap; the parent then times the child as the
//   parent of a fork does.
//
// - A fork: when __JNI_PROCESS_LAUNCH=fork asks for it, when the watchdog or
//   the helper cannot be had, or when the system refuses a clone that shares
//   the memory (a sandbox's filter, an emulator). The parent times the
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
#include "start/launch.h"

#include <linux/capability.h>
#include <linux/securebits.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/linux_getpid.h"
#include "base/unix_process_logger.h"
#include "child/cgroup_join.h"
#include "child/child_launch.h"
#include "common/errno_status.h"
#include "helper/plan_codec.h"
#include "start/cgroup_open.h"
#include "start/launch_choice.h"
#include "start/start_helper.h"
#include "start/start_watchdog.h"

namespace {

// clone refusing to share the memory at all (a sandbox's filter, an
// emulator, a kernel without it) rather than lacking resources: the start
// forks instead.
constexpr int kCloneRefusals[] = {EPERM, ENOSYS, EINVAL};

bool ForkAsked() {
  const char* launch = getenv("__JNI_PROCESS_LAUNCH");
  return launch != nullptr && strcmp(launch, "fork") == 0;
}

// clone3's arguments (linux/sched.h has them only since 5.5's headers).
struct Clone3Args {
  uint64_t flags, pidfd, childTid, parentTid, exitSignal, stack, stackSize, tls, setTid, setTidSize, cgroup;
};
constexpr uint64_t kCloneClearSighand = 0x100000000ULL;
constexpr uint64_t kCloneIntoCgroup = 0x200000000ULL;

// Whether this start can make its child with clone3: the library has the
// trampoline for this processor, and the kernel has the call and lets it
// through. Asked at every start, because a filter can be installed at any
// time, with a clone3 without arguments: a kernel that has the call refuses
// that with EINVAL, a kernel without it or a filter against it with ENOSYS
// or EPERM. The question goes through the C library's syscall, as a test's
// interposed one can answer it for a filter; the start's own clone3 cannot
// (it runs through the trampoline).
bool Clone3Usable() {
  if constexpr (!kHaveClone3) return false;
  const int callersErrno = errno;
  const bool usable = syscall(SYS_clone3, nullptr, 0) == -1 && errno == EINVAL;
  errno = callersErrno;
  return usable;
}

// The child in a v2 group from its first instruction: clone3 with
// CLONE_INTO_CGROUP. Sets *madeInCgroup before the clone (the child reads
// it). -1 with errno, and *madeInCgroup false, when clone3 cannot be used
// here at all: the caller then makes the child as it would without a group,
// and the child writes itself into the group.
long CloneIntoCgroup(Clone3Args* args, int cgroupDir, int (*child)(void*), void* argument,
                     bool* madeInCgroup) {
  args->flags |= kCloneIntoCgroup;
  args->exitSignal = SIGCHLD;
  args->cgroup = static_cast<uint64_t>(cgroupDir);
  *madeInCgroup = true;
  const long r = Clone3(args, sizeof *args, child, argument);
  if (r >= 0) return r;
  *madeInCgroup = false;
  errno = static_cast<int>(-r);
  return -1;
}

// Which way the child of a start with a v2 group went into it.
void TraceCgroupLaunch(const SharedLaunch& launch, pid_t pid) {
  const CgroupJoin* cgroups = launch.plan->additions.cgroups;
  if (cgroups == nullptr || cgroups->v2Directory < 0 || pid == -1) return;
  process_log(launch.madeInCgroup
                  ? "Child made inside its v2 control group by clone3.\n"
                  : "clone3 into the control group not available.  The child joins it by writing its id.\n");
}

// CloneOnStack for the child of a start, by clone3 where it can be had:
// with CLONE_CLEAR_SIGHAND, so that the child starts with the default action
// for every signal the server catches (ignored ones stay ignored) and need
// not ask for and reset each of the 64 itself, which at half a microsecond
// a system call is most of what the child does before its exec; and with a
// v2 group, inside it (launch->outcome.cgroupCloneFailed tells a refusal of
// the group itself). Where clone3 cannot be used, as CloneOnStack makes it,
// and the child resets the handlers.
pid_t LaunchOnStack(int (*child)(void*), SharedLaunch* launch, const ChildStack& stack, pid_t* watched,
                    int extraFlags, int* err) {
  const CgroupJoin* cgroups = launch->plan->additions.cgroups;
  const bool intoGroup = cgroups != nullptr && cgroups->v2Directory >= 0;
  if (Clone3Usable()) {
    const int callersErrno = errno;
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &launch->parentMask);
    Clone3Args args{};
    args.flags = CLONE_VM | CLONE_VFORK | kCloneClearSighand | static_cast<unsigned>(extraFlags);
    args.exitSignal = SIGCHLD;
    if (watched != nullptr) {
      args.flags |= CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;
      args.parentTid = args.childTid = reinterpret_cast<uintptr_t>(watched);
    }
    const auto low = reinterpret_cast<uintptr_t>(stack.base) + stack.guard;
    args.stack = low;
    args.stackSize = reinterpret_cast<uintptr_t>(stack.Top()) - low;
    launch->handlersCleared = true;
    long made = 0;
    if (intoGroup) {
      made = CloneIntoCgroup(&args, cgroups->v2Directory, child, launch, &launch->madeInCgroup);
    } else if (made = Clone3(&args, sizeof args, child, launch); made < 0) {
      errno = static_cast<int>(-made);
      made = -1;
    }
    const auto pid = static_cast<pid_t>(made);
    const int cloneErrno = errno;
    pthread_sigmask(SIG_SETMASK, &launch->parentMask, nullptr);
    errno = callersErrno;
    if (pid != -1 || !IsOneOf(kClone3Refusals, cloneErrno)) {
      *err = pid == -1 ? cloneErrno : 0;
      launch->outcome.cgroupCloneFailed = pid == -1 && intoGroup;
      return pid;
    }
    launch->handlersCleared = false;
  }
  return CloneOnStack(child, launch, stack, &launch->parentMask, watched, extraFlags, err);
}

// The calling process's capability sets, as the helper takes them, and
// whether the helper will have them all to take: a helper exec'd by root
// gets every capability of the bounding set (unless the root rule is off),
// any other only its ambient ones. A non-root server whose capabilities are
// not ambient forks instead, so that its child keeps them.
bool HelperCanTakeCapabilities(uint32_t (&capabilities)[6]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  for (size_t word = 0; word < 2; ++word) {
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

// The forked child, or the intermediate child of a detached start.
[[noreturn]] void RunForked(const SharedLaunch& launch) {
  if (launch.attached) {
    RunForkedChild(*launch.plan, launch.writeEnd, true, launch.trace, &launch.parentMask,
                   launch.madeInCgroup);
  }
  RunIntermediateChild(launch);
}

// The child of clone3 as a fork (a copy of the parent): the C library's fork
// handlers did not run, so the lock that the library's own handler makes anew
// in a forked child is made anew here.
int RunClonedIntoCgroup(void* argument) {
  linux_reset_pid_lock();
  RunForked(*static_cast<const SharedLaunch*>(argument));
}

// The helper's descriptor and the plan in the form it takes, freed with it.
struct HelperPlan {
  int fd = -1;
  char** encoded = nullptr;
  HelperPlan() = default;
  HelperPlan(const HelperPlan&) = delete;
  HelperPlan& operator=(const HelperPlan&) = delete;
  ~HelperPlan() { free(encoded); }
};

// The helper made ready for a start: 0, or the errno that says why it
// cannot be had.
int PrepareHelper(const SharedLaunch& launch, PlanStorage* storage, HelperStart& start, HelperPlan* helper) {
  const int fd = StartHelperDescriptor();
  if (fd == -1) return errno;
  start.writeEnd = launch.writeEnd;
  start.attached = launch.attached;
  start.trace = launch.trace;
  pthread_sigmask(SIG_SETMASK, nullptr, &start.mask);
  char** environment = storage->plan.environment != nullptr ? storage->plan.environment : environ;
  helper->encoded = EncodeChildPlan(storage->plan, environment, start);
  if (helper->encoded == nullptr) return ENOMEM;
  helper->fd = fd;
  return 0;
}

// The facts of the choice, looked up in the order ChooseLaunch reads them
// and no further than it reads (a start asked to fork probes no helper).
// *why: the errno of the helper or the watchdog that cannot be had.
LaunchFacts LookUpFacts(const SharedLaunch& launch, PlanStorage* storage, HelperPlan* helper, int* why) {
  LaunchFacts facts;
  facts.forkAsked = ForkAsked();
  if (facts.forkAsked) return facts;
  facts.changesCredentials = ChangesCredentials(storage->plan);
  if (facts.changesCredentials) {
    HelperStart start;
    facts.helperTakesCapabilities = HelperCanTakeCapabilities(start.capabilities);
    *why = facts.helperTakesCapabilities ? PrepareHelper(launch, storage, start, helper) : EPERM;
    facts.helperAvailable = *why == 0;
    if (!facts.helperAvailable) return facts;
  }
  *why = WatchdogReady();
  facts.watchdogAvailable = *why == 0;
  return facts;
}

// A start that does not go the way it would by default says why.
void TraceChoice(LaunchReason reason, int why) {
  switch (reason) {
    case LaunchReason::kHelperLacksCapabilities:
    case LaunchReason::kHelperUnavailable:
      process_log("Start helper not available.  ERRNO: [%d].  Falling back to FORK.\n", why);
      break;
    case LaunchReason::kNoWatchdog:
    case LaunchReason::kCloneRefused:
      process_log("Launch in the parent's memory refused.  ERRNO: [%d].  Falling back to FORK.\n", why);
      break;
    default:
      break;
  }
}

// A child in the parent's memory: its id, or -1 with *err the errno of what
// failed; *refused tells a clone that would not share the memory.
pid_t LaunchInParentMemory(SharedLaunch* launch, int64_t deadline, int* err, bool* refused) {
  ChildStack stack;
  ChildStack grandchildStack;
  if (!stack.Map() || (!launch->attached && !grandchildStack.Map())) {
    *err = errno;
    return -1;
  }
  const ChildStack& execing = launch->attached ? stack : grandchildStack;
  if (!launch->attached) launch->intermediate.grandchildStack = grandchildStack.Top();
  launch->inExec = execing.InExecMark();
  StartWatch watch;
  watch.deadline = deadline;
  watch.timesGrandchild = !launch->attached;
  launch->intermediate.watch = &watch;
  if (!WatchStart(&watch)) {  // the thread runs already (WatchdogReady)
    *err = errno;
    return -1;
  }
  // The intermediate child of a detached start shares the descriptor table
  // (see grandchildPidfd).
  int (*child)(void*) = launch->attached ? RunSharedMemoryChild : RunSharedMemoryIntermediate;
  const pid_t pid =
      LaunchOnStack(child, launch, stack, &watch.child, launch->attached ? 0 : CLONE_FILES, err);
  launch->outcome.timedOut = UnwatchStart(&watch);
  launch->intermediate.watch = nullptr;
  TraceCgroupLaunch(*launch, pid);
  if (pid != -1) {
    launch->outcome.execSeen = std::atomic_ref<int>(*launch->inExec).load(std::memory_order_acquire) == 1;
  }
  *refused = pid == -1 && !launch->outcome.cgroupCloneFailed && IsOneOf(kCloneRefusals, *err);
  return pid;
}

// A forked child (inside its v2 group by clone3 where that can be had).
pid_t LaunchByFork(SharedLaunch* launch, int* err) {
  // A forked child has a copy of the parent's signal handlers (a JVM's, whose
  // crash handler would write a report of the server's memory) until it has
  // reset them: every signal stays blocked from before the fork until then.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &launch->parentMask);
  const CgroupJoin* cgroups = launch->plan->additions.cgroups;
  if (cgroups != nullptr && cgroups->v2Directory >= 0) {
    Clone3Args args{};
    const auto pid = static_cast<pid_t>(
        CloneIntoCgroup(&args, cgroups->v2Directory, RunClonedIntoCgroup, launch, &launch->madeInCgroup));
    if (pid != -1 || !IsOneOf(kClone3Refusals, errno)) {
      *err = pid == -1 ? errno : 0;
      launch->outcome.cgroupCloneFailed = pid == -1;
      pthread_sigmask(SIG_SETMASK, &launch->parentMask, nullptr);
      errno = *err;
      return pid;
    }
    process_log(
        "clone3 into the control group refused.  ERRNO: [%d].  The child joins it by writing its id.\n",
        errno);
  }
  const pid_t pid = fork();
  // errno tells only of a fork that failed: a successful one leaves it as
  // the calls before (a refused clone among them) set it.
  *err = pid == -1 ? errno : 0;
  if (pid == 0) RunForked(*launch);
  pthread_sigmask(SIG_SETMASK, &launch->parentMask, nullptr);
  errno = *err;
  return pid;
}

}  // namespace

pid_t LaunchChild(SharedLaunch* launch, PlanStorage* storage, int64_t deadline, int* err) {
  *err = 0;
  HelperPlan helper;
  int why = 0;
  launch->outcome.used = ChooseLaunch(LookUpFacts(*launch, storage, &helper, &why));
  TraceChoice(launch->outcome.used.reason, why);
  static char* helperArgv[] = {const_cast<char*>(kStartHelperName), nullptr};
  switch (launch->outcome.used.way) {
    case LaunchWay::kFork:
      return LaunchByFork(launch, err);
    case LaunchWay::kHelper:
      launch->helper = {helper.fd, helperArgv, helper.encoded};
      break;
    case LaunchWay::kSharedMemory:
      if (!storage->plan.envpPresent) {
        storage->environmentCopy = CopyEnvironment();
        storage->plan.environment = storage->environmentCopy;
      }
      break;
  }
  bool refused = false;
  const pid_t pid = LaunchInParentMemory(launch, deadline, err, &refused);
  if (!refused) return pid;
  // The one fall-back at run time: the child is forked after all, with the
  // environment a forked child reads.
  launch->outcome.used = {LaunchWay::kFork, LaunchReason::kCloneRefused};
  TraceChoice(LaunchReason::kCloneRefused, *err);
  launch->helper = {};
  free(storage->environmentCopy);
  storage->environmentCopy = nullptr;
  storage->plan.environment = storage->mergedEnvironment;
  return LaunchByFork(launch, err);
}
