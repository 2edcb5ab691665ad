// The two ways a start makes its child: in the parent's memory (clone with
// CLONE_VM | CLONE_VFORK, the default) and by fork (__JNI_PROCESS_LAUNCH set
// to "fork"). What sets the first apart must not show: the parent's errno,
// signal mask, credentials and trace state stay as they were, the child runs
// none of the parent's signal handlers and writes the trace a forked child
// writes, and a clone that the system refuses falls back to the fork.
//
// Every test here begins with "Launch": the sanitizer runs, whose runtimes
// cannot follow a child in the parent's memory, leave them out.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <thread>

#include "emulation.h"
#include "linux_getpid.h"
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

// The children of this process, found through their parent id.
std::vector<pid_t> Children() {
  std::vector<pid_t> children;
  if (DIR* d = opendir("/proc"); d != nullptr) {
    while (dirent* e = readdir(d)) {
      const pid_t pid = atoi(e->d_name);
      if (pid <= 0) continue;
      // Read once: processes of other tests come and go meanwhile.
      const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
      const auto name = stat.rfind(')');
      if (name == std::string::npos) continue;
      std::istringstream fields(stat.substr(name + 1));
      std::string state;
      pid_t parent = 0;
      if (fields >> state >> parent && parent == getpid()) children.push_back(pid);
    }
    closedir(d);
  }
  return children;
}

// The one child of this process once it waits in a system call `call`.
pid_t ChildWaitingIn(long call) {
  const std::string number = std::to_string(call);
  for (int i = 0; i < 500; ++i) {
    for (const pid_t child : Children()) {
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
      if (way == Way::kFork) {
        check.True((caught & Bit(SIGUSR1)) != 0, "a forked child keeps the parent's handlers");
      } else {
        // Only the child's own start timer is caught.
        check.Eq(Bit(SIGURG), caught, "caught signals of a child in the parent's memory");
      }
      // Neither the child's timer handler nor a forked child's disposition
      // makes anything of a SIGURG from outside.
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
                          SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA));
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

}  // namespace
