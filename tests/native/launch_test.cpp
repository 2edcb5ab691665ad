// The two ways a start makes its child: in the parent's memory (clone with
// CLONE_VM | CLONE_VFORK, the default) and by fork (__JNI_PROCESS_LAUNCH set
// to "fork"). What sets the first apart must not show: the parent's errno,
// signal mask, credentials and trace state stay as they were, the child runs
// none of the parent's signal handlers and writes the trace a forked child
// writes, and a clone that the system refuses falls back to the fork.
//
// Every test here begins with "Launch": the sanitizer runs, whose runtimes
// cannot follow a child in the parent's memory, leave them out.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/kcmp.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <set>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <thread>

#include "base/linux_getpid.h"
#include "emulation.h"
#include "privilege.h"
#include "unix_process_test_support.h"

namespace {

using namespace spawn_test;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Under a sanitizer every start of the suite forks (see
// tests/sanitize/sanitize.cmake); the tests here are left out there.
[[maybe_unused]] const int kStartsFork = setenv("__JNI_PROCESS_LAUNCH", "fork", 1);
#endif

enum class Way { kParentMemory, kFork };

std::string WayName(const ::testing::TestParamInfo<Way>& info) {
  return info.param == Way::kFork ? "Fork" : "ParentMemory";
}

// Selects the way of the starts that follow in this (forked test) process.
// Any value but "fork" means the default; one of the same length keeps the
// environment listings of the two ways alike.
void Use(Way way) { setenv("__JNI_PROCESS_LAUNCH", way == Way::kFork ? "fork" : "none", 1); }

unsigned long long Bit(int sig) { return 1ULL << (sig - 1); }

// The value of a "Name:\tvalue" line in the text of a status file.
std::string Field(const std::string& status, const std::string& name) {
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) {
      const auto start = line.find_first_not_of(" \t", name.size() + 1);
      return start == std::string::npos ? "" : line.substr(start);
    }
  }
  return "<no " + name + ">";
}

unsigned long long Signals(pid_t pid, const std::string& name) {
  return std::stoull(StatusField(pid, name), nullptr, 16);
}

std::string ThreadStatus(pid_t tid) { return ReadFile("/proc/self/task/" + std::to_string(tid) + "/status"); }

pid_t ThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The one child of this process once it waits in a system call `call`.
pid_t ChildWaitingIn(long call) {
  const std::string number = std::to_string(call);
  for (int i = 0; i < 500; ++i) {
    for (const pid_t child : ChildrenOfThisProcess()) {
      const std::string now = ReadFile("/proc/" + std::to_string(child) + "/syscall");
      if (now.rfind(number + " ", 0) == 0) return child;
    }
    usleep(10000);
  }
  return -1;
}

// A program that has replaced the child: its name is `comm`.
bool WaitForProgram(pid_t pid, const std::string& comm) {
  for (int i = 0; i < 500; ++i) {
    if (ReadFile("/proc/" + std::to_string(pid) + "/comm") == comm + "\n") return true;
    usleep(10000);
  }
  return false;
}

// --- The clone itself ----------------------------------------------------------

struct Probe {
  sigset_t maskAtEntry;
  std::atomic<int> finished;
};

// Runs in the caller's memory: what it writes, the caller reads.
int ProbeChild(void* argument) {
  auto* probe = static_cast<Probe*>(argument);
  sigprocmask(SIG_SETMASK, nullptr, &probe->maskAtEntry);
  // The child shares the calling thread's thread-local storage: this is
  // that thread's errno.
  errno = ENOENT;
  probe->finished = 1;
  _exit(7);
}

bool SameSignals(const sigset_t& a, const sigset_t& b) {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&a, sig) != sigismember(&b, sig)) return false;
  }
  return true;
}

TEST(LaunchParentMemory, ChildRunsToItsEndWithSignalsBlockedAndTheCallerKeepsErrnoAndMask) {
  SKIP_UNDER_EMULATION(kEmulatorCopiesForVfork);
  sigset_t usr1, old, before, recorded, after;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &old);
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  Probe probe{};
  int err = -1;
  errno = EDOM;
  const pid_t pid = RunInParentMemory(ProbeChild, &probe, &recorded, &err);
  const int errnoAfter = errno;
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(0, err);
  EXPECT_EQ(EDOM, errnoAfter);
  // The caller went on only once the child had ended, and shares its memory.
  EXPECT_EQ(1, probe.finished.load());
  EXPECT_EQ(7, WaitExit(pid));
  EXPECT_TRUE(SameSignals(before, after));
  EXPECT_TRUE(SameSignals(before, recorded));
  for (const int sig : {SIGTERM, SIGINT, SIGUSR2, SIGCHLD, SIGQUIT, SIGURG}) {
    EXPECT_TRUE(sigismember(&probe.maskAtEntry, sig)) << "signal " << sig << " reached the child";
  }
}

// --- Signals of the child ----------------------------------------------------------

void Caught(int) {}

class ChildSignalsTest : public ::testing::TestWithParam<Way> {};

// The child waits in its preparation (standard input on a FIFO without a
// writer) while it is looked at from outside; then a writer lets it go on.
TEST_P(ChildSignalsTest, ParentsHandlersDoNotRunInTheChildAndIgnoredSignalsStayIgnored) {
  SKIP_UNDER_EMULATION(kEmulatorShowsItselfInProc);
  TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
  const Way way = GetParam();
  const std::string problem = InForkedProcess([&] {
    Use(way);
    signal(SIGUSR1, Caught);
    signal(SIGUSR2, SIG_IGN);
    signal(SIGURG, SIG_IGN);
    Checks check;
    Started started{};
    std::string maskBefore, maskAfter;
    std::thread starter([&] {
      maskBefore = Field(ThreadStatus(ThreadId()), "SigBlk");
      Launch launch = Sleeper();
      launch.stdHandleFiles = Redirects{fifo};
      started = Start(launch);
      maskAfter = Field(ThreadStatus(ThreadId()), "SigBlk");
    });
    const pid_t child = ChildWaitingIn(SYS_openat);
    check.True(child > 0, "no child waiting in its preparation");
    if (child > 0) {
      const unsigned long long caught = Signals(child, "SigCgt");
      const unsigned long long ignored = Signals(child, "SigIgn");
      check.True((ignored & Bit(SIGUSR2)) != 0, "SIGUSR2 not ignored in the child");
      // No handler at all, either way: the parent's are reset, and the child
      // installs none of its own (its start time-out is the parent's business).
      check.Eq(0ULL, caught, "caught signals of the preparing child");
      // A SIGURG from outside changes nothing.
      kill(child, SIGURG);
    }
    const int writer = open(fifo.c_str(), O_WRONLY);
    starter.join();
    close(writer);
    check.Eq(PROC_SUCCESS, started.status, "status");
    check.Eq(maskBefore, maskAfter, "mask of the starting thread");
    if (started.status == PROC_SUCCESS) {
      check.True(WaitForProgram(started.pid, "sleep"), "the program did not start");
      check.Eq(0ULL, Signals(started.pid, "SigCgt"), "caught signals of the program");
      check.Eq(0ULL, Signals(started.pid, "SigBlk"), "blocked signals of the program");
      check.Eq(0ULL, Signals(started.pid, "SigPnd") | Signals(started.pid, "ShdPnd"), "pending signals");
      const unsigned long long ignored = Signals(started.pid, "SigIgn");
      for (const int sig : {SIGUSR2, SIGURG, SIGTTOU, SIGTTIN}) {
        check.True((ignored & Bit(sig)) != 0,
                   "signal " + std::to_string(sig) + " not ignored by the program");
      }
      check.True((ignored & Bit(SIGUSR1)) == 0, "SIGUSR1 ignored by the program");
      check.Eq(std::string(""), ReadFile("/proc/" + std::to_string(started.pid) + "/timers"),
               "timers the program inherited");
      KillAndWait(started.pid);
    }
    return check.failures();
  });
  EXPECT_EQ("", problem);
}

INSTANTIATE_TEST_SUITE_P(LaunchWays, ChildSignalsTest, ::testing::Values(Way::kParentMemory, Way::kFork),
                         WayName);

// A server in a JVM has handlers for the signals a crash raises; HotSpot's
// SIGSEGV handler writes a report of the whole process (command line,
// environment, registers, memory) and aborts. A child that waits in its
// preparation as another user, still a copy of the server's memory when it
// was forked, must not run it: a SIGSEGV from any process of that user
// would have the copy write the report. Here the handlers are installed as
// a JVM installs them and the SIGSEGV handler writes a report file; the
// child must show no caught signal, end by the signal, and leave no report.
// Its start then reports success, as every end of file before a report does.
std::string gReportDir;

void CrashReportHandler(int, siginfo_t*, void*) {
  char path[256];
  snprintf(path, sizeof path, "%s/hs_err_pid%d.log", gReportDir.c_str(), static_cast<int>(getpid()));
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd != -1) close(fd);
  _exit(134);
}

void JvmLikeHandler(int, siginfo_t*, void*) {}

struct CrashCase {
  const char* name;
  Way way;
  bool asNobody;
};

class ChildCrashSignalTest : public ::testing::TestWithParam<CrashCase> {};

TEST_P(ChildCrashSignalTest, APreparingChildRunsNoHandlerOfTheServer) {
  const CrashCase& c = GetParam();
  if (c.asNobody && geteuid() != 0) GTEST_SKIP() << "needs root: to start a child as another user";
  SKIP_UNDER_EMULATION(kEmulatorShowsItselfInProc);
  TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0666));
  gReportDir = dir.path();
  const std::string problem = InForkedProcess(
      [&] {
        Use(c.way);
        struct sigaction action {};
        action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
        sigfillset(&action.sa_mask);
        action.sa_sigaction = CrashReportHandler;
        for (const int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigaction(sig, &action, nullptr);
        action.sa_sigaction = JvmLikeHandler;
        for (const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR2, SIGPIPE, SIGXFSZ}) {
          sigaction(sig, &action, nullptr);
        }
        Checks check;
        Started started{};
        std::thread starter([&] {
          Launch launch = Sleeper();
          launch.stdHandleFiles = Redirects{fifo};
          launch.workingDirectory = dir.path();
          if (c.asNobody) launch.userName = "nobody";
          started = Start(launch);
        });
        const pid_t child = ChildWaitingIn(SYS_openat);
        check.True(child > 0, "no child waiting in its preparation");
        if (child > 0) {
          check.Eq(0ULL, Signals(child, "SigCgt"), "caught signals of the preparing child");
          if (c.asNobody) {
            check.True(StatusField(child, "Uid").rfind("65534", 0) == 0, "the preparing child is not nobody");
          }
          kill(child, SIGSEGV);
        } else {
          // Lets the start go on, so that the test ends.
          const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
          if (writer != -1) close(writer);
        }
        starter.join();
        check.Eq(PROC_SUCCESS, started.status, "status");
        if (started.pid > 0 && started.status == PROC_SUCCESS) {
          int status = 0;
          while (waitpid(started.pid, &status, 0) == -1 && errno == EINTR) {
          }
          check.True(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV,
                     "the child did not end by SIGSEGV (wait status " + std::to_string(status) + ")");
        }
        const std::string report = dir / ("hs_err_pid" + std::to_string(child) + ".log");
        check.True(access(report.c_str(), F_OK) != 0, "the child wrote a crash report");
        check.True(HasNoChildren(), "children left");
        return check.failures();
      },
      60);
  EXPECT_EQ("", problem);
}

INSTANTIATE_TEST_SUITE_P(LaunchWays, ChildCrashSignalTest,
                         ::testing::Values(CrashCase{"Fork", Way::kFork, false},
                                           CrashCase{"ForkAsNobody", Way::kFork, true},
                                           CrashCase{"ParentMemoryAsNobody", Way::kParentMemory, true}),
                         [](const auto& row) { return std::string(row.param.name); });

// The child's own start timer: it still times the preparation when the
// parent ignores the timer's signal (which the program then inherits
// ignored, as above).
TEST(LaunchParentMemoryTimeout, AppliesAlsoWhenTheParentIgnoresTheTimersSignal) {
  TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
  const std::string problem = InForkedProcess([&] {
    Use(Way::kParentMemory);
    signal(SIGURG, SIG_IGN);
    __start_timeout_second_ms = 5;  // 600 ms
    Checks check;
    Launch launch;
    launch.stdHandleFiles = Redirects{fifo};
    const Started started = Start(launch);
    check.Eq(PROC_CREATE_TIMEOUT, started.status, "status");
    check.Eq(ETIMEDOUT, started.sysErr, "sysErr");
    check.Eq(0, started.state, "state");
    check.True(HasNoChildren(), "children left");
    return check.failures();
  });
  EXPECT_EQ("", problem);
}

// --- seccomp filters of a forked test process ---------------------------------

// Installs a filter on this (forked test) process and its children that
// answers system call `nr` with `action` when `flagBit` (if not 0) is set in
// its first argument; every other call passes.
bool FilterSystemCall(long nr, unsigned flagBit, unsigned action) {
  constexpr unsigned kArg0Low =
      offsetof(seccomp_data, args) + (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0 : sizeof(uint32_t));
  const auto jumpToAllow = static_cast<unsigned char>(flagBit != 0 ? 3 : 1);
  std::vector<sock_filter> code = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, jumpToAllow),
  };
  if (flagBit != 0) {
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArg0Low));
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, flagBit, 0, 1));
  }
  code.push_back(BPF_STMT(BPF_RET | BPF_K, action));
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Answers the library's question for clone3 (a clone3 without arguments) as
// a filter against clone3 would, with ENOSYS, so that the library makes its
// child with clone; the C library's own clone3 for its threads goes through.
bool RefuseClone3Question() {
  constexpr unsigned kArg0Low =
      offsetof(seccomp_data, args) + (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0 : sizeof(uint32_t));
  constexpr unsigned kArg0High =
      offsetof(seccomp_data, args) + (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? sizeof(uint32_t) : 0);
  std::vector<sock_filter> code = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(SYS_clone3), 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArg0Low),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArg0High),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

constexpr char kNoSeccomp[] = "no seccomp filter here";

// --- The parent's threads ----------------------------------------------------------

// A root parent with supplementary groups starts children that switch user
// and group. The C library's credential calls would have reached for the
// parent's threads through the shared memory: they send each thread they
// find a signal of its own (tgkill), which nothing else in this test sends;
// here that kills the sender.
TEST(LaunchParentMemory, StartsThatSwitchUsersLeaveEveryThreadOfTheParentAsItWas) {
  SKIP_UNLESS_ROOT("a root parent");
  const std::string problem = InForkedProcess(
      [] {
        Use(Way::kParentMemory);
        const gid_t daemonGroup = 1;
        if (setgroups(1, &daemonGroup) != 0) return std::string("setgroups failed");
        if (!FilterSystemCall(SYS_tgkill, 0, SECCOMP_RET_KILL_PROCESS)) return std::string(kNoSeccomp);
        Checks check;
        std::atomic<bool> stop{false};
        std::atomic<long> churned{0};
        std::vector<pid_t> tids{ThreadId()};
        std::mutex tidsLock;
        std::vector<std::thread> threads;
        auto enlist = [&] {
          std::lock_guard<std::mutex> hold(tidsLock);
          tids.push_back(ThreadId());
        };
        threads.emplace_back([&] {
          enlist();
          while (!stop) usleep(1000);
        });
        // The steady threads come first in the list.
        while (true) {
          std::lock_guard<std::mutex> hold(tidsLock);
          if (tids.size() == 2) break;
        }
        for (int i = 0; i < 2; ++i) {
          // Threads that come and go: the C library's thread list changes all
          // the while.
          threads.emplace_back([&] {
            enlist();
            while (!stop) {
              std::thread([] {}).join();
              ++churned;
            }
          });
        }
        while (true) {
          std::lock_guard<std::mutex> hold(tidsLock);
          if (tids.size() == 4) break;
        }
        auto snapshot = [&] {
          std::map<pid_t, std::string> states;
          for (size_t i = 0; i < tids.size(); ++i) {
            const std::string status = ThreadStatus(tids[i]);
            states[tids[i]] = Field(status, "Uid") + "|" + Field(status, "Gid") + "|" +
                              Field(status, "Groups") + "|" + Field(status, "CapEff");
            // A thread that makes threads blocks its signals for a moment each
            // time; the mask of the other two is steady.
            if (i < 2) states[tids[i]] += "|" + Field(status, "SigBlk");
          }
          return states;
        };
        const auto before = snapshot();
        for (int i = 0; i < 40; ++i) {
          Launch launch;
          if (i % 2 == 0) {
            launch.userName = "nobody";  // the user's primary group, supplementary groups emptied
          } else {
            launch.groupName = "daemon";
            launch.userName = "daemon";
          }
          const Started started = Start(launch);
          check.Eq(PROC_SUCCESS, started.status, "status of start " + std::to_string(i));
          if (started.status == PROC_SUCCESS)
            check.Eq(0, WaitExit(started.pid), "exit of start " + std::to_string(i));
        }
        Launch sleeper = Sleeper();
        sleeper.userName = "nobody";
        const Started started = Start(sleeper);
        check.Eq(PROC_SUCCESS, started.status, "status of the sleeper");
        if (started.status == PROC_SUCCESS) {
          check.Eq(std::string("65534\t65534\t65534\t65534"), StatusField(started.pid, "Uid"),
                   "child's user");
          check.Eq(std::string(""), StatusField(started.pid, "Groups"), "child's supplementary groups");
          KillAndWait(started.pid);
        }
        const long churnedBefore = churned;
        usleep(20000);
        check.True(churned > churnedBefore, "the threads that come and go have stopped");
        const auto after = snapshot();
        for (const auto& [tid, state] : before)
          check.Eq(state, after.at(tid), "thread " + std::to_string(tid));
        check.Eq(std::string("0\t0\t0\t0"), StatusField(getpid(), "Uid"), "the parent's user");
        stop = true;
        for (auto& thread : threads) thread.join();
        return check.failures();
      },
      30);
  if (problem == kNoSeccomp) GTEST_SKIP() << kNoSeccomp;
  EXPECT_EQ("", problem);
}

// --- The trace -----------------------------------------------------------------------

class TraceStateTest : public ::testing::TestWithParam<Way> {};

// The child's trace is switched by the variables it inherits and shows the
// parent's id; the parent's own trace state (here: off, with a stand-in JVM
// pointer and prefix id) and its cached main process id stay as they were.
TEST_P(TraceStateTest, ParentsTraceStateIsLeftAloneAndTheChildTracesByTheVariables) {
  TempDir dir;
  const std::string file = dir / "out";
  const Way way = GetParam();
  const std::string problem = InForkedProcess([&] {
    Use(way);
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    fflush(stdout);
    dup2(fd, 1);
    close(fd);
    setenv("__JNI_PROCESS_DEBUG", "", 1);
    setenv("__JNI_PROCESS_ENTRYEXIT", "", 1);
    const int32_t mainPid = linux_getpid();
    JavaVM* const standIn = reinterpret_cast<JavaVM*>(uintptr_t{0x10});
    __proc_dbg_enabled = 0;
    __proc_entryexit_enabled = 0;
    __proc_dbg_pid = 777;
    __jvm = standIn;
    Launch launch;
    launch.executable = "/nonexistent/tool";
    const Started started = Start(launch);
    Checks check;
    check.Eq(0, __proc_dbg_enabled, "__proc_dbg_enabled");
    check.Eq(0, __proc_entryexit_enabled, "__proc_entryexit_enabled");
    check.Eq(777, __proc_dbg_pid, "__proc_dbg_pid");
    check.True(__jvm == standIn, "__jvm changed");
    check.Eq(mainPid, linux_getpid(), "cached main process id");
    __jvm = nullptr;
    check.Eq(PROC_INVALID_EXECUTABLE, started.status, "status");
    const std::string trace = ReadFile(file);
    const Names messages = TraceMessages(trace);
    check.Eq(
        std::string(""),
        MissingInOrder(
            messages, {"Process ID being reset for Linux after FORK.  Pid is: " + std::to_string(started.pid),
                       "> entering: [SetupChildContext()]", "< exiting: [SetupChildContext()]",
                       "Past SetupChildContext and execvp block.  An error occurred.  Return value is: [11] "
                       "and sysErr is: [2]"}),
        "child's lines");
    check.True(!Contains(messages, "Calling unix_CreateProcess."), "the parent traced with its trace off");
    const std::regex prefix("Process: \\[(-?[0-9]+)\\]");
    for (std::sregex_iterator it(trace.begin(), trace.end(), prefix), end; it != end; ++it) {
      check.Eq(std::to_string(mainPid), (*it)[1].str(), "prefix id");
    }
    return check.failures();
  });
  EXPECT_EQ("", problem);
}

INSTANTIATE_TEST_SUITE_P(LaunchWays, TraceStateTest, ::testing::Values(Way::kParentMemory, Way::kFork),
                         WayName);

// The messages of a trace, with what differs between two runs anyway (the
// ids in the pid lines, addresses, the value of __JNI_PROCESS_LAUNCH)
// blanked, sorted:
// the lines of a forked child interleave with its parent's, those of a child
// in the parent's memory come while the parent waits.
Names Comparable(const std::string& trace) {
  static const std::regex pid("Pid is: [0-9]+");
  static const std::regex launch("__JNI_PROCESS_LAUNCH=[a-z]+");
  static const std::regex address("\\[0x[0-9a-f]+\\]");
  Names messages = TraceMessages(trace);
  for (std::string& m : messages) {
    m = std::regex_replace(m, pid, "Pid is: N");
    m = std::regex_replace(m, launch, "__JNI_PROCESS_LAUNCH=*");
    m = std::regex_replace(m, address, "[0x*]");
  }
  std::sort(messages.begin(), messages.end());
  return messages;
}

Launch ManyLinedFailure(const TempDir& dir, bool detached) {
  Launch launch;
  launch.executable = "/nonexistent/tool";
  launch.argv = Names{"a", "b"};
  launch.envp = Names{"SPAWN_TEST_ADDED=1"};
  launch.workingDirectory = dir.path();
  launch.stdHandleFiles = Redirects{"in", std::nullopt, std::nullopt};
  launch.groupName = "spawn-test-no-such-group";
  launch.detached = detached;
  return launch;
}

TEST(LaunchTrace, AttachedStartTracesTheSameLinesEitherWay) {
  SKIP_UNDER_EMULATION(kEmulatorCannotRunTheStartHelper);
  TempDir dir;
  WriteFile(dir / "in", "");
  auto traceBy = [&](Way way) {
    return TraceOf([&] {
      Use(way);
      Launch launch = ManyLinedFailure(dir, false);
      launch.groupName.reset();
      Start(launch);
      Start(ManyLinedFailure(dir, false));
    });
  };
  const Names forked = Comparable(traceBy(Way::kFork));
  const Names shared = Comparable(traceBy(Way::kParentMemory));
  EXPECT_GT(forked.size(), 60u);
  EXPECT_EQ(forked, shared);
}

TEST(LaunchTrace, DetachedStartTracesTheSameLinesEitherWay) {
  SKIP_UNDER_EMULATION(kEmulatorCannotRunTheStartHelper);
  TempDir dir;
  WriteFile(dir / "in", "");
  auto traceBy = [&](Way way) {
    return UnderSubreaper([&] {
             return TraceOf([&] {
               Use(way);
               Launch launch = ManyLinedFailure(dir, true);
               launch.groupName.reset();
               Start(launch);
             });
           })
        .result;
  };
  const Names forked = Comparable(traceBy(Way::kFork));
  const Names shared = Comparable(traceBy(Way::kParentMemory));
  EXPECT_GT(forked.size(), 30u);
  EXPECT_EQ(forked, shared);
}

// --- clone refused or failing ---------------------------------------------------------

// Makes every clone that would share the memory fail with `err`, for this
// (forked test) process and its children; fork, and the threads the C
// library makes with clone3, are not touched.
bool FailCloneOfMemory(int err) {
  return FilterSystemCall(SYS_clone, CLONE_VM,
                          SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA)) &&
         RefuseClone3Question();
}

struct CloneCase {
  const char* name;
  int err;  // what clone fails with
  bool detached;
  Way way;
  int32_t status;
  int32_t sysErr;
  pid_t pid;         // the record's pid; 1: any id of a process
  const char* line;  // a trace line of the parent
};

class CloneFailureTest : public ::testing::TestWithParam<CloneCase> {};

TEST_P(CloneFailureTest, IsReportedOrFallsBackToTheFork) {
  const CloneCase& c = GetParam();
  const SubreaperRun run = UnderSubreaper([&] {
    std::string result;
    const std::string trace = TraceOf([&] {
      Use(c.way);
      if (!FailCloneOfMemory(c.err)) {
        printf("%s\n", kNoSeccomp);
        return;
      }
      Launch launch;
      launch.detached = c.detached;
      const Started started = Start(launch);
      Checks check;
      check.Eq(c.status, started.status, "status");
      check.Eq(c.sysErr, started.sysErr, "sysErr");
      if (c.pid == 1) {
        check.True(started.pid > 0, "record pid " + std::to_string(started.pid));
      } else {
        check.Eq(c.pid, started.pid, "record pid");
      }
      if (started.status == PROC_SUCCESS && !c.detached)
        check.Eq(0, WaitExit(started.pid), "exit of the child");
      check.True(HasNoChildren(), "children left");
      fflush(stdout);
      printf("\n@@%s@@\n", check.failures().c_str());
    });
    if (trace.find(kNoSeccomp) != std::string::npos) return std::string(kNoSeccomp);
    const auto at = trace.find("\n@@");
    if (at == std::string::npos) return "no result in: " + trace;
    result = trace.substr(at + 3, trace.find("@@", at + 3) - at - 3);
    const Names messages = TraceMessages(trace.substr(0, at));
    const std::string refused = "Launch in the parent's memory refused.  ERRNO: [" + std::to_string(c.err) +
                                "].  Falling back to FORK.";
    if (c.line != nullptr && !Contains(messages, c.line))
      result += std::string("missing line: ") + c.line + "\n";
    const bool fellBack = c.line != nullptr && std::string(c.line) == refused;
    if (!fellBack && Contains(messages, refused)) result += "unexpected fall-back line\n";
    return result;
  });
  if (run.result == kNoSeccomp) GTEST_SKIP() << kNoSeccomp;
  EXPECT_EQ("", run.result);
}

INSTANTIATE_TEST_SUITE_P(
    LaunchRows, CloneFailureTest,
    ::testing::Values(
        CloneCase{"RefusedWithEperm", EPERM, false, Way::kParentMemory, PROC_SUCCESS, 0, 1,
                  "Launch in the parent's memory refused.  ERRNO: [1].  Falling back to FORK."},
        CloneCase{"RefusedWithEnosys", ENOSYS, false, Way::kParentMemory, PROC_SUCCESS, 0, 1,
                  "Launch in the parent's memory refused.  ERRNO: [38].  Falling back to FORK."},
        CloneCase{"RefusedWithEinvalDetached", EINVAL, true, Way::kParentMemory, PROC_SUCCESS, 0, 1,
                  "Launch in the parent's memory refused.  ERRNO: [22].  Falling back to FORK."},
        CloneCase{"EagainAsAFailedFork", EAGAIN, false, Way::kParentMemory, PROC_OUT_OF_MEMORY, EAGAIN, -1,
                  "FORK failed.  ERRNO: [11]"},
        CloneCase{"EnomemAsAFailedFork", ENOMEM, false, Way::kParentMemory, PROC_OUT_OF_MEMORY, ENOMEM, -1,
                  "FORK failed.  ERRNO: [12]"},
        CloneCase{"OtherErrnoAsAFailedFork", ENOSPC, false, Way::kParentMemory, PROC_SYSTEM_ERR, ENOSPC, -1,
                  "FORK failed.  ERRNO: [28]"},
        CloneCase{"EagainDetachedFirstFork", EAGAIN, true, Way::kParentMemory, PROC_OUT_OF_MEMORY, EAGAIN, 0,
                  nullptr},
        CloneCase{"EnomemDetachedFirstFork", ENOMEM, true, Way::kParentMemory, PROC_OUT_OF_MEMORY, ENOMEM, 0,
                  nullptr},
        // The fork that is asked for makes no clone of the memory at all.
        CloneCase{"ForkAskedFor", EAGAIN, false, Way::kFork, PROC_SUCCESS, 0, 1, nullptr},
        CloneCase{"ForkAskedForDetached", EAGAIN, true, Way::kFork, PROC_SUCCESS, 0, 1, nullptr}),
    [](const auto& row) { return row.param.name; });

// --- Safety of the start in the parent's memory ---------------------------------

constexpr uid_t kNobodyUid = 65534;

// Whether process `pid` shares this process's memory (kcmp), or -1.
int SharesMemory(pid_t pid) {
  const long result = syscall(SYS_kcmp, getpid(), pid, KCMP_VM, 0, 0);
  return result < 0 ? -1 : (result == 0 ? 1 : 0);
}

// A start that changes the user never runs in the server's memory, at no
// point of its preparation: the child waits in the open of its input (a
// FIFO), after its user change. One that keeps the user does share it (which
// shows that the check sees sharing). Either way the server stays dumpable
// and keeps its /proc files, which a credential change in its memory would
// take from it.
TEST(LaunchParentMemorySafety, AChildThatChangesItsUserNeverSharesTheServersMemory) {
  SKIP_UNLESS_ROOT("starts a child as another user");
  SKIP_UNDER_EMULATION(kEmulatorShowsItselfInProc);
  TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0666));
  for (const bool asNobody : {true, false}) {
    const std::string problem = InForkedProcess([&] {
      Use(Way::kParentMemory);
      Checks check;
      Started started{};
      std::thread starter([&] {
        Launch launch;
        launch.executable = "/bin/cat";
        launch.stdHandleFiles = Redirects{fifo};
        if (asNobody) launch.userName = "nobody";
        started = Start(launch);
      });
      const pid_t child = ChildWaitingIn(SYS_openat);
      check.True(child > 0, "no child waiting in its preparation");
      if (child > 0) {
        if (asNobody) {
          check.Eq(std::to_string(kNobodyUid),
                   Field(ReadFile("/proc/" + std::to_string(child) + "/status"), "Uid").substr(0, 5),
                   "user of the preparing child");
          check.Eq(0, SharesMemory(child), "a child as nobody shares the server's memory");
        } else {
          check.Eq(1, SharesMemory(child), "a child of the same user does not share the memory");
        }
      }
      const int writer = open(fifo.c_str(), O_WRONLY);
      close(writer);
      starter.join();
      check.Eq(PROC_SUCCESS, started.status, "status");
      if (started.pid > 0) WaitExit(started.pid);
      check.Eq(1, prctl(PR_GET_DUMPABLE), "the server is dumpable");
      struct stat status {};
      check.True(stat("/proc/self/status", &status) == 0 && status.st_uid == 0,
                 "the server's /proc files belong to it");
      return check.failures();
    });
    EXPECT_EQ("", problem) << (asNobody ? "as nobody" : "as the server's user");
  }
}

// What a child's old start timer trusted: a SIGURG whose sender claims to
// be a timer (SI_TIMER) with a value of its choice. Any process of the user
// the child becomes can send that; here it points at words of the server's
// memory laid out as the timer's record once was (report descriptor, flag,
// pointer to a mark), and the mark is a word of the server. Nothing of the
// server may change, and the start goes on as if nothing had come.
struct SpoofedTimerRecord {
  volatile int writeEnd = -1;
  bool ignored = false;
  int* mark = nullptr;
};
int gServerWord = 12345;
SpoofedTimerRecord gSpoofed{-1, false, &gServerWord};

TEST(LaunchParentMemorySafety, ASpoofedTimerSignalFromTheNewUserTouchesNothing) {
  SKIP_UNLESS_ROOT("starts a child as another user");
  SKIP_UNDER_EMULATION(kEmulatorShowsItselfInProc);
  TempDir dir;
  const std::string fifo = dir / "fifo";
  const std::string out = dir / "out";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0666));
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0777));
  const std::string problem = InForkedProcess([&] {
    Use(Way::kParentMemory);
    Checks check;
    Started started{};
    std::thread starter([&] {
      Launch launch;
      launch.executable = "/bin/sh";
      launch.argv = Names{"-c", "echo ran"};
      launch.stdHandleFiles = Redirects{fifo, out};
      launch.userName = "nobody";
      started = Start(launch);
    });
    const pid_t child = ChildWaitingIn(SYS_openat);
    check.True(child > 0, "no child waiting in its preparation");
    if (child > 0) {
      const pid_t sender = fork();
      if (sender == 0) {
        if (setgid(65534) != 0 || setuid(kNobodyUid) != 0) _exit(2);
        siginfo_t info{};
        info.si_signo = SIGURG;
        info.si_code = SI_TIMER;
        info.si_value.sival_ptr = &gSpoofed;
        _exit(syscall(SYS_rt_sigqueueinfo, child, SIGURG, &info) == 0 ? 0 : 3);
      }
      check.Eq(0, WaitExit(sender), "the new user's signal was not sent");
      usleep(100000);
    }
    const int writer = open(fifo.c_str(), O_WRONLY);
    close(writer);
    starter.join();
    check.Eq(PROC_SUCCESS, started.status, "status");
    if (started.pid > 0) check.Eq(0, WaitExit(started.pid), "exit status of the program");
    check.Eq(std::string("ran\n"), ReadFile(out), "output of the program");
    check.Eq(12345, gServerWord, "the server's word");
    return check.failures();
  });
  EXPECT_EQ("", problem);
}

// The start time-out holds from the parent's side however the child is
// stuck: stopped (any process of its user may stop it), with no room in its
// signal queue, or in a killable wait of a file system that stopped
// answering. Each ends in PROC_CREATE_TIMEOUT within the limit and 2 s, with
// the child killed and reaped, for a child that keeps the user and for one
// that changes it, whatever way it was made.
enum class Stuck { kStopped, kNoSignalQueue, kUnansweredFileSystem };

struct StuckCase {
  const char* name;
  Stuck stuck;
  bool asNobody;
  Way way;
};

class StuckChildTest : public ::testing::TestWithParam<StuckCase> {};

// A FUSE mount whose daemon never answers: the kernel queues every request
// on /dev/fuse, which nobody reads, and the caller waits (killably).
struct UnansweredMount {
  std::string path;
  int device = -1;
  bool Mount(const std::string& where) {
    device = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (device == -1) return false;
    const std::string options =
        "fd=" + std::to_string(device) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
    if (mount("tolvane-test", where.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
      return false;
    path = where;
    return true;
  }
  ~UnansweredMount() {
    if (!path.empty()) umount2(path.c_str(), MNT_DETACH);
    if (device != -1) close(device);
  }
};

TEST_P(StuckChildTest, TimesOutWithinTheLimit) {
  const StuckCase& c = GetParam();
  SKIP_UNLESS_ROOT("mounts a file system that never answers");
  SKIP_UNDER_EMULATION(kEmulatorShowsItselfInProc);
  if (c.stuck == Stuck::kUnansweredFileSystem && access("/dev/fuse", R_OK | W_OK) != 0) {
    GTEST_SKIP() << "no /dev/fuse here";
  }
  TempDir dir;
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0777));
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0666));
  const std::string mountPoint = dir / "mnt";
  ASSERT_EQ(0, mkdir(mountPoint.c_str(), 0777));
  const std::string problem = InForkedProcess(
      [&] {
        Use(c.way);
        __start_timeout_second_ms = 5;  // 600 ms
        UnansweredMount fuse;
        Launch launch = Sleeper();
        if (c.asNobody) launch.userName = "nobody";
        if (c.stuck == Stuck::kUnansweredFileSystem) {
          if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
              !fuse.Mount(mountPoint)) {
            return std::string("skip: no FUSE mount here");
          }
          launch.workingDirectory = mountPoint + "/x";
        } else {
          launch.stdHandleFiles = Redirects{fifo};
        }
        if (c.stuck == Stuck::kNoSignalQueue) {
          const rlimit none{0, 0};
          if (setrlimit(RLIMIT_SIGPENDING, &none) != 0) return std::string("setrlimit failed");
        }
        Checks check;
        Started started{};
        const auto begin = std::chrono::steady_clock::now();
        std::thread starter([&] { started = Start(launch); });
        if (c.stuck == Stuck::kStopped) {
          const pid_t child = ChildWaitingIn(SYS_openat);
          check.True(child > 0, "no child waiting in its preparation");
          if (child > 0) kill(child, SIGSTOP);
        }
        starter.join();
        const auto took = std::chrono::steady_clock::now() - begin;
        check.Eq(PROC_CREATE_TIMEOUT, started.status, "status");
        check.Eq(ETIMEDOUT, started.sysErr, "sysErr");
        check.True(took < std::chrono::milliseconds(600 + 2000), "the time-out took too long");
        check.True(HasNoChildren(), "children left");
        return check.failures();
      },
      20);
  if (problem.rfind("skip: ", 0) == 0) GTEST_SKIP() << problem.substr(6);
  EXPECT_EQ("", problem);
}

INSTANTIATE_TEST_SUITE_P(
    LaunchStuck, StuckChildTest,
    ::testing::Values(
        StuckCase{"Stopped", Stuck::kStopped, false, Way::kParentMemory},
        StuckCase{"StoppedAsNobody", Stuck::kStopped, true, Way::kParentMemory},
        StuckCase{"StoppedByFork", Stuck::kStopped, true, Way::kFork},
        StuckCase{"NoSignalQueue", Stuck::kNoSignalQueue, false, Way::kParentMemory},
        StuckCase{"NoSignalQueueAsNobody", Stuck::kNoSignalQueue, true, Way::kParentMemory},
        StuckCase{"UnansweredFileSystem", Stuck::kUnansweredFileSystem, false, Way::kParentMemory},
        StuckCase{"UnansweredFileSystemAsNobody", Stuck::kUnansweredFileSystem, true, Way::kParentMemory},
        StuckCase{"UnansweredFileSystemByFork", Stuck::kUnansweredFileSystem, false, Way::kFork}),
    [](const auto& row) { return std::string(row.param.name); });

// After starts with the long default time-out the watchdog has no reason to
// look before their deadline; a start with a shorter time-out must still
// wake it, or the stuck child would wait out the long one.
TEST(LaunchParentMemoryTimeout, AShorterTimeOutAfterLongerOnesStillEndsTheStartInTime) {
  SKIP_UNDER_EMULATION(kEmulatorShowsItselfInProc);
  TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0666));
  const std::string problem = InForkedProcess(
      [&] {
        Use(Way::kParentMemory);
        Checks check;
        for (int i = 0; i < 3; ++i) {
          const Started quick = Start(Launch{});
          check.Eq(PROC_SUCCESS, quick.status, "status of a quick start");
          if (quick.status == PROC_SUCCESS) WaitExit(quick.pid);
        }
        __start_timeout_second_ms = 5;  // 600 ms
        Launch launch = Sleeper();
        launch.stdHandleFiles = Redirects{fifo};
        const auto begin = std::chrono::steady_clock::now();
        const Started stuck = Start(launch);
        const auto took = std::chrono::steady_clock::now() - begin;
        check.Eq(PROC_CREATE_TIMEOUT, stuck.status, "status");
        check.True(took < std::chrono::milliseconds(600 + 2000), "the time-out took too long");
        check.True(HasNoChildren(), "children left");
        return check.failures();
      },
      20);
  EXPECT_EQ("", problem);
}

// A process forked from one whose watchdog thread already runs has no such
// thread (a fork copies only the forking thread): its first start in the
// parent's memory must bring up a watchdog of its own, or a stuck child
// there would never be timed. A start that nothing ends is let go after 5 s
// (the FIFO opened for it), so the failure is a wrong status, not a hang.
TEST(LaunchParentMemoryTimeout, AProcessForkedAfterTheWatchdogRanTimesItsStartsToo) {
  SKIP_UNDER_EMULATION(kEmulatorShowsItselfInProc);
  TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0666));
  const std::string problem = InForkedProcess(
      [&] {
        Use(Way::kParentMemory);
        Checks check;
        // Brings up this process's watchdog.
        const Started quick = Start(Launch{});
        check.Eq(PROC_SUCCESS, quick.status, "status of a quick start");
        if (quick.status == PROC_SUCCESS) WaitExit(quick.pid);
        const std::string forked = InForkedProcess(
            [&] {
              Checks inner;
              __start_timeout_second_ms = 5;  // 600 ms
              std::atomic<bool> returned{false};
              std::thread rescuer([&] {
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                while (!returned && std::chrono::steady_clock::now() < until) usleep(10'000);
                ReleaseFifoReader(fifo, returned, until + std::chrono::seconds(10));
              });
              Launch launch = Sleeper();
              launch.stdHandleFiles = Redirects{fifo};
              const auto begin = std::chrono::steady_clock::now();
              const Started stuck = Start(launch);
              const auto took = std::chrono::steady_clock::now() - begin;
              returned = true;
              rescuer.join();
              inner.Eq(PROC_CREATE_TIMEOUT, stuck.status, "status in the forked process");
              inner.True(took < std::chrono::milliseconds(600 + 2000), "the time-out took too long");
              if (stuck.status == PROC_SUCCESS) KillAndWait(stuck.pid);
              inner.True(HasNoChildren(), "children left");
              return inner.failures();
            },
            20);
        check.Eq(std::string(), forked, "the forked process");
        return check.failures();
      },
      30);
  EXPECT_EQ("", problem);
}

// A child that waits in its preparation holds nothing of its parent but its
// standard descriptors and its own exec-outcome write end: a descriptor of
// the parent kept there (another start's write end) would make that start
// wait for an end of file that does not come while this child waits.
class OwnDescriptorsTest : public ::testing::TestWithParam<std::pair<Way, bool>> {};

TEST_P(OwnDescriptorsTest, APreparingChildHoldsOnlyItsOwnDescriptors) {
  const auto [way, asNobody] = GetParam();
  if (asNobody) SKIP_UNLESS_ROOT("starts a child as another user");
  SKIP_UNDER_EMULATION(kEmulatorShowsItselfInProc);
  TempDir dir;
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0777));
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0666));
  const std::string problem = InForkedProcess([&] {
    Use(way);
    int marker[2];
    if (pipe(marker) != 0) return std::string("pipe failed");
    Checks check;
    Started started{};
    std::thread starter([&] {
      Launch launch = Sleeper();
      launch.stdHandleFiles = Redirects{fifo};
      if (asNobody) launch.userName = "nobody";
      started = Start(launch);
    });
    const pid_t child = ChildWaitingIn(SYS_openat);
    check.True(child > 0, "no child waiting in its preparation");
    if (child > 0) {
      std::set<int> above;
      for (const int fd : OpenDescriptors(child)) {
        if (fd > 2) above.insert(fd);
      }
      check.Eq(size_t{1}, above.size(), "descriptors above 2 in the preparing child");
      // The marker's write end is nowhere but here: closing it gives its
      // reader the end of file while the child still waits.
      close(marker[1]);
      char byte;
      check.Eq(ssize_t{0}, read(marker[0], &byte, 1), "end of file on the marker");
    }
    const int writer = open(fifo.c_str(), O_WRONLY);
    starter.join();
    close(writer);
    check.Eq(PROC_SUCCESS, started.status, "status");
    if (started.pid > 0) KillAndWait(started.pid);
    return check.failures();
  });
  EXPECT_EQ("", problem);
}

INSTANTIATE_TEST_SUITE_P(LaunchWays, OwnDescriptorsTest,
                         ::testing::Values(std::pair{Way::kParentMemory, false},
                                           std::pair{Way::kParentMemory, true}, std::pair{Way::kFork, false},
                                           std::pair{Way::kFork, true}),
                         [](const auto& row) {
                           return std::string(row.param.first == Way::kFork ? "Fork" : "ParentMemory") +
                                  (row.param.second ? "AsNobody" : "");
                         });

// A server with the JDK's signal-chaining library preloaded (libjsig): the
// library replaces sigaction and keeps, in the server's memory, the
// handlers that the application installed for the JVM's signals. A child in
// the parent's memory that reset its signals through sigaction would write
// into that table. This test runs itself again with libjsig preloaded, plays
// the JVM's part (its handler for SIGPIPE), installs the application's
// handler, which libjsig chains, and starts a child: the chained handler is
// still the application's afterwards.
void JvmHandler(int) {}
void ApplicationHandler(int) {}

TEST(LaunchParentMemorySignals, APreloadedSignalChainKeepsTheApplicationsHandler) {
  SKIP_UNDER_EMULATION(kEmulatorShowsItselfInProc);
  const std::string jsig = TOLVANE_LIBJSIG;
  if (jsig.empty() || access(jsig.c_str(), R_OK) != 0) GTEST_SKIP() << "no libjsig of a JDK here";
  if (getenv("TOLVANE_TEST_UNDER_LIBJSIG") == nullptr) {
    const std::string output = InForkedProcess([&] {
      setenv("LD_PRELOAD", jsig.c_str(), 1);
      setenv("TOLVANE_TEST_UNDER_LIBJSIG", "1", 1);
      execl("/proc/self/exe", "native_tests",
            "--gtest_filter=LaunchParentMemorySignals.APreloadedSignalChainKeepsTheApplicationsHandler",
            static_cast<char*>(nullptr));
      return std::string("exec failed");
    });
    // The run's own report comes out on standard output; its exit status
    // says whether it passed.
    EXPECT_EQ("", output);
    return;
  }
  using Setting = void (*)();
  const auto begin = reinterpret_cast<Setting>(dlsym(RTLD_DEFAULT, "JVM_begin_signal_setting"));
  const auto end = reinterpret_cast<Setting>(dlsym(RTLD_DEFAULT, "JVM_end_signal_setting"));
  ASSERT_TRUE(begin != nullptr && end != nullptr) << "libjsig is not preloaded";
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = JvmHandler;
  begin();
  ASSERT_EQ(0, sigaction(SIGPIPE, &action, nullptr));
  end();
  action.sa_handler = ApplicationHandler;
  ASSERT_EQ(0, sigaction(SIGPIPE, &action, nullptr));  // chained by libjsig, not installed

  setenv("__JNI_PROCESS_LAUNCH", "none", 1);
  const Started started = Start(Launch{});
  ASSERT_EQ(PROC_SUCCESS, started.status);
  WaitExit(started.pid);

  struct sigaction chained {};
  ASSERT_EQ(0, sigaction(SIGPIPE, nullptr, &chained));
  EXPECT_EQ(reinterpret_cast<void*>(ApplicationHandler), reinterpret_cast<void*>(chained.sa_handler));
}

// A detached start that times out must not signal a process that merely got
// the grandchild's id. In a PID namespace of its own (whose init this test
// process is, and whose next id it can steer with ns_last_pid): a detached
// grandchild waits in its preparation; a process forked meanwhile (as any
// library of the server may fork) keeps a copy of the exec-outcome write end,
// so the start hears nothing until its time-out; the grandchild is killed,
// collected, and its id given to a new process. When the start times out, the
// new process must live on.
class ReusedIdTest : public ::testing::TestWithParam<Way> {};

// The process of this namespace (not `except`) that waits in system call
// `call`.
pid_t ProcessWaitingIn(long call, pid_t except) {
  const std::string number = std::to_string(call) + " ";
  for (int i = 0; i < 500; ++i) {
    if (DIR* d = opendir("/proc"); d != nullptr) {
      while (dirent* e = readdir(d)) {
        const pid_t pid = atoi(e->d_name);
        if (pid <= 1 || pid == except) continue;
        if (ReadFile("/proc/" + std::to_string(pid) + "/syscall").rfind(number, 0) == 0) {
          closedir(d);
          return pid;
        }
      }
      closedir(d);
    }
    usleep(10000);
  }
  return -1;
}

TEST_P(ReusedIdTest, ATimedOutDetachedStartSignalsNoProcessThatReusedTheId) {
  SKIP_UNLESS_ROOT("a PID namespace of its own");
  SKIP_UNDER_EMULATION(kEmulatorShowsItselfInProc);
  TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0666));
  const Way way = GetParam();
  const std::string problem = InForkedProcess([&] {
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) return std::string("skip: no namespaces here");
    return InForkedProcess([&] {
      // Init of the new namespace, with a /proc of its own.
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("proc", "/proc", "proc", 0, nullptr) != 0) {
        return std::string("skip: cannot mount /proc");
      }
      Use(way);
      __start_timeout_second_ms = 10;  // 1.2 s
      Checks check;
      Started started{};
      std::thread starter([&] {
        Launch launch = Sleeper();
        launch.detached = true;
        launch.stdHandleFiles = Redirects{fifo};
        started = Start(launch);
      });
      const pid_t grandchild = ProcessWaitingIn(SYS_openat, getpid());
      check.True(grandchild > 0, "no grandchild waiting in its preparation");
      const pid_t holder = fork();
      if (holder == 0) {
        pause();
        _exit(0);
      }
      pid_t victim = -1;
      if (grandchild > 0) {
        kill(grandchild, SIGKILL);
        // Re-parented to this process once the intermediate child has ended.
        for (int i = 0; i < 2000 && waitpid(grandchild, nullptr, 0) != grandchild; ++i) usleep(1000);
        WriteFile("/proc/sys/kernel/ns_last_pid", std::to_string(grandchild - 1));
        victim = fork();
        if (victim == 0) {
          pause();
          _exit(0);
        }
        check.Eq(grandchild, victim, "the new process did not get the grandchild's id");
      }
      starter.join();
      check.Eq(PROC_CREATE_TIMEOUT, started.status, "status");
      if (victim > 0) {
        check.True(waitpid(victim, nullptr, WNOHANG) == 0, "the process with the reused id was signalled");
        kill(victim, SIGKILL);
        waitpid(victim, nullptr, 0);
      }
      kill(holder, SIGKILL);
      waitpid(holder, nullptr, 0);
      while (waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      return check.failures();
    });
  });
  if (problem.rfind("skip: ", 0) == 0) GTEST_SKIP() << problem.substr(6);
  EXPECT_EQ("", problem);
}

// Only a start in the parent's memory holds its write end while the
// grandchild prepares (a forked parent closes its copy at once), so only there
// can another fork keep it.
INSTANTIATE_TEST_SUITE_P(LaunchWays, ReusedIdTest, ::testing::Values(Way::kParentMemory), WayName);

}  // namespace

// A user whose ids all differ (user 4301, primary group 4302, a given group
// 4303), from a private /etc/passwd and /etc/group: the tests' other users
// have equal user and group ids, so they cannot show an id taken from the
// wrong field on the way to the child. Either way of the start, the helper's
// included (the default way for a start that switches users).
TEST(LaunchIdentity, UserAndGroupIdsThatDifferReachTheChildAsGiven) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: a private /etc and a child as another user";
  SKIP_UNDER_EMULATION(kEmulatorShowsItselfInProc);
  TempDir dir;
  WriteFile(dir / "passwd", ReadFile("/etc/passwd") + "tolvane-split:x:4301:4302::/:/bin/sh\n");
  WriteFile(dir / "group", ReadFile("/etc/group") + "tolvane-split:x:4302:\ntolvane-given:x:4303:\n");
  for (const Way way : {Way::kParentMemory, Way::kFork}) {
    for (const bool givenGroup : {false, true}) {
      const std::string problem = InForkedProcess([&] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount((dir / "passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
            mount((dir / "group").c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0) {
          return std::string("cannot mount a private /etc/passwd: ") + strerror(errno);
        }
        Use(way);
        Checks check;
        Launch launch = Sleeper();
        launch.userName = "tolvane-split";
        if (givenGroup) launch.groupName = "tolvane-given";
        const Started started = Start(launch);
        check.Eq(PROC_SUCCESS, started.status, "status");
        if (started.pid > 0) {
          const std::string status = ReadFile("/proc/" + std::to_string(started.pid) + "/status");
          check.Eq(std::string("4301\t4301\t4301\t4301"), Field(status, "Uid"), "child's user ids");
          const std::string gid = givenGroup ? "4303" : "4302";
          check.Eq(gid + "\t" + gid + "\t" + gid + "\t" + gid, Field(status, "Gid"), "child's group ids");
          KillAndWait(started.pid);
        }
        return check.failures();
      });
      EXPECT_EQ("", problem) << (way == Way::kFork ? "fork" : "default way")
                             << (givenGroup ? ", group given" : ", the user's primary group");
    }
  }
}
