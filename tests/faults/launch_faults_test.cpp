// Starts in the parent's memory (the default way) when a call on the way
// fails: clone itself (out of process slots or memory, another error, or
// refused, which falls back to the fork), and the child's steps, which it
// reports over the exec-outcome pipe as a forked child does. Each row checks
// the status, sysErr, the record's pid and state, the trace line, and that
// no descriptor, heap block or process is left. Then the watchdog that
// times such a start, with calls held back to force the orders of a race.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include "start/exec_outcome.h"
#include "start_fault_rows.h"

namespace {

using namespace faults;  // the rows' vocabulary

const StartRow kRows[] = {
    // --- clone, attached: the same statuses as a failed fork ---------------------
    Attached("CloneEagain", True, "clone", Plan(1, EAGAIN), PROC_OUT_OF_MEMORY, EAGAIN,
             "FORK failed.  ERRNO: [11]\n", -1, 1),
    Attached("CloneEnomem", True, "clone", Plan(1, ENOMEM), PROC_OUT_OF_MEMORY, ENOMEM,
             "FORK failed.  ERRNO: [12]\n", -1, 1),
    Attached("CloneOther", True, "clone", Plan(1, ENOSPC), PROC_SYSTEM_ERR, ENOSPC,
             "FORK failed.  ERRNO: [28]\n", -1, 1),
    // Refused: the start forks instead, and succeeds.
    Attached("CloneRefused", True, "clone", Plan(1, EPERM), PROC_SUCCESS, 0,
             "Launch in the parent's memory refused.  ERRNO: [1].  Falling back to FORK.\n", 1, 1),
    // --- clone, detached -------------------------------------------------------------
    DetachedRow("FirstCloneEagain", True, "clone", Plan(1, EAGAIN), PROC_OUT_OF_MEMORY, EAGAIN, nullptr, 0, 1,
                0),
    DetachedRow("FirstCloneEnomem", True, "clone", Plan(1, ENOMEM), PROC_OUT_OF_MEMORY, ENOMEM, nullptr, 0, 1,
                0),
    DetachedRow("FirstCloneOther", True, "clone", Plan(1, ENOSPC), PROC_SYSTEM_ERR, ENOSPC, nullptr, 0, 1, 0),
    // The second clone is the intermediate child's: its errno arrives in
    // place of the grandchild's id.
    DetachedRow("SecondCloneEagain", True, "clone", Plan(2, EAGAIN), PROC_SYSTEM_ERR, EAGAIN, nullptr, 0, 1,
                0),
    DetachedRow("FirstCloneRefused", True, "clone", Plan(1, ENOSYS), PROC_SUCCESS, 0,
                "Launch in the parent's memory refused.  ERRNO: [38].  Falling back to FORK.\n", 1, 1, 1),
    // --- the child's steps, reported over the exec-outcome pipe -------------------
    Attached("NiceReadRefused", True, "nice", InChild(Plan(1, EPERM)), PROC_INVALID_PRIORITY, EPERM, nullptr,
             1, 0),
    Attached("Chdir", InDirectory, "chdir", InChild(Plan(1, EACCES)), PROC_INVALID_DIRECTORY, EACCES,
             "Working directory check failed for directory: [/tmp]\n", 1, 0),
    Attached("SetPgid", True, "setpgid", InChild(Plan(1, EPERM)), PROC_INVALID_PROCESS_GROUP, EPERM,
             "Failed setting of process group to PGID: [0]\n", 1, 0),
    Attached("RedirectOpenEmfile", StdinNamed, "open", InChild(Plan(1, EMFILE)), PROC_OUT_OF_FILE_HANDLES,
             EMFILE, nullptr, 1, 0),
    Attached("ExecEnomem", True, "execve", InChild(Plan(1, ENOMEM)), PROC_OUT_OF_MEMORY, ENOMEM,
             "Past SetupChildContext and execvp block.  An error occurred.  Return value is: [13] and sysErr "
             "is: [12]\n",
             1, 0),
    Attached("ExecEacces", Missing, "execve", InChild(Plan(1, EACCES)), PROC_INVALID_EXECUTABLE, EACCES,
             nullptr, 1, 0),
    DetachedRow("GrandchildExec", True, "execve", InChild(Plan(1, ENOMEM)), PROC_OUT_OF_MEMORY, ENOMEM,
                nullptr, 1, 0, 1),
    DetachedRow("GrandchildRedirectOpen", StdinNamed, "open", InChild(Plan(1, EACCES)), PROC_INVALID_FILE,
                EACCES, nullptr, 1, 0, 1),
};

class LaunchFault : public ::testing::TestWithParam<StartRow> {};

TEST_P(LaunchFault, ReportsTheFailureAndLeavesNothingBehind) { RunStartRow(GetParam(), "none"); }

INSTANTIATE_TEST_SUITE_P(Rows, LaunchFault, ::testing::ValuesIn(kRows), RowName);

// The launch's errno tells of a failure only: a fork that succeeds reports
// 0, whatever errno the calls before it left (a refused clone's, or one
// that was set when the start began).
struct ForkErrnoCase {
  const char* name;
  const char* launchWay;  // __JNI_PROCESS_LAUNCH; null: unset
  const char* failing;    // the call that fails before the fork, or null
  int staleErrno;         // errno when the launch begins
};

class LaunchChildErrno : public ::testing::TestWithParam<ForkErrnoCase> {
 protected:
  void TearDown() override { unsetenv("__JNI_PROCESS_LAUNCH"); }
};

TEST_P(LaunchChildErrno, IsZeroAfterAForkThatSucceeded) {
  const ForkErrnoCase& c = GetParam();
  ASSERT_TRUE(ShimLoaded());
  if (c.launchWay != nullptr) {
    setenv("__JNI_PROCESS_LAUNCH", c.launchWay, 1);
  } else {
    unsetenv("__JNI_PROCESS_LAUNCH");
  }
  spawn_test::TrueLaunch start;
  ASSERT_TRUE(start.Prepare());
  int err = -1;
  pid_t child = -1;
  {
    const Fault refused(c.failing != nullptr ? c.failing : "clone",
                        Plan(c.failing != nullptr ? 1 : 0, EPERM));
    errno = c.staleErrno;
    child = LaunchChild(&start.launch, &start.storage, StartDeadline(), &err);
    if (c.failing != nullptr) {
      EXPECT_EQ(1, Injected(c.failing));
    }
  }
  ASSERT_GT(child, 0);
  EXPECT_EQ(0, err);
  EXPECT_EQ(LaunchWayName(LaunchWay::kFork), std::string(LaunchWayName(start.launch.outcome.used.way)));
  EXPECT_EQ(static_cast<int>(c.failing != nullptr ? LaunchReason::kCloneRefused : LaunchReason::kForkAsked),
            static_cast<int>(start.launch.outcome.used.reason));
  start.ExpectExecdAndEnded(child);
}

INSTANTIATE_TEST_SUITE_P(Ways, LaunchChildErrno,
                         ::testing::Values(ForkErrnoCase{"ForkAsked", "fork", nullptr, EBADF},
                                           ForkErrnoCase{"CloneRefused", nullptr, "clone", EBADF}),
                         [](const auto& row) { return row.param.name; });

// --- the watchdog ----------------------------------------------------------------

// A plan that holds the arming thread's next call of a function (any
// thread's, with anyThread) back for `ms` and then lets it do its work.
fault_plan Held(int ms, bool anyThread = false) {
  fault_plan p = Plan(1, 0);
  p.where = FAULT_PARENT;
  p.delayMs = ms;
  p.anyThread = anyThread ? 1 : 0;
  return p;
}

// A start of /bin/sleep whose child waits in its preparation, opening a FIFO
// as its standard input, with a start time-out of 120 ms. `returned` is set
// once the start has returned; ReleaseChild lets the child go on, so that a
// start that nothing ends still returns.
struct WaitingStart {
  spawn_test::TempDir dir;
  std::string fifo = dir / "fifo";
  std::atomic<bool> returned{false};

  WaitingStart() {
    EXPECT_EQ(0, mkfifo(fifo.c_str(), 0666));
    __start_timeout_second_ms = 1;  // 120 ms
  }
  ~WaitingStart() { __start_timeout_second_ms = 1000; }
  WaitingStart(const WaitingStart&) = delete;
  WaitingStart& operator=(const WaitingStart&) = delete;

  spawn_test::Started Run() {
    spawn_test::Launch launch = spawn_test::Sleeper();
    launch.stdHandleFiles = spawn_test::Redirects{fifo};
    const spawn_test::Started started = spawn_test::Start(launch);
    returned = true;
    return started;
  }
  void ReleaseChild() {
    spawn_test::ReleaseFifoReader(fifo, returned,
                                  std::chrono::steady_clock::now() + std::chrono::seconds(10));
  }
};

// The deadline passes while the clone that makes the child is still held
// back, before the kernel has put the child's id where the watchdog reads
// it: the watchdog must kill the child as soon as it exists, not drop the
// deadline and let the start wait for a child that waits for ever. Here a
// start that nothing ends is let go after 5 s, and then succeeds.
TEST(LaunchWatchdog, ADeadlineThatPassesBeforeTheCloneSetTheIdStillEndsTheStart) {
  WaitingStart start;
  std::thread rescuer([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!start.returned && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    start.ReleaseChild();
  });
  spawn_test::Started started{};
  long held = 0;
  const auto begin = std::chrono::steady_clock::now();
  {
    const Fault fault("clone", Held(400));
    started = start.Run();
    held = Injected("clone");
  }
  const auto took = std::chrono::steady_clock::now() - begin;
  rescuer.join();
  EXPECT_EQ(1, held) << "the clone was not held back";
  EXPECT_EQ(PROC_CREATE_TIMEOUT, started.status);
  EXPECT_EQ(ETIMEDOUT, started.sysErr);
  EXPECT_LT(took, std::chrono::seconds(3));
  if (started.status == PROC_SUCCESS) spawn_test::KillAndWait(started.pid);
  EXPECT_TRUE(NoChildren());
}

// The watchdog takes a pidfd of a child past its deadline, and sends the kill
// only if the child's id is still in its slot once the pidfd is taken. Here
// the child is let go while the watchdog's pidfd_open is held back, so it
// has exec'd its program by the time the pidfd is taken: that program must
// not be killed, and the start succeeds (the child was seen to exec).
TEST(LaunchWatchdog, AChildThatExecsWhileItsPidfdIsTakenIsNotKilled) {
  SKIP_UNDER_EMULATION(kEmulatorShowsItselfInProc);
  WaitingStart start;
  std::thread releaser([&] {
    // Once the watchdog is inside its held pidfd_open.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (Calls("pidfd_open") < 1 && !start.returned && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    start.ReleaseChild();
  });
  spawn_test::Started started{};
  long held = 0;
  {
    const Fault fault("pidfd_open", Held(600, true));
    started = start.Run();
    held = Injected("pidfd_open");
  }
  releaser.join();
  if (held == 0) GTEST_SKIP() << "the start was not timed by the watchdog here (it forked)";
  EXPECT_EQ(PROC_SUCCESS, started.status);
  if (started.status == PROC_SUCCESS) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int status = 0;
    EXPECT_EQ(0, waitpid(started.pid, &status, WNOHANG)) << "the program ended: killed by the watchdog";
    spawn_test::KillAndWait(started.pid);
  }
  EXPECT_TRUE(NoChildren());
}

// A child in the parent's memory runs no handler of the parent's before its
// exec whichever clone made it: clone3 clears them as it makes the child, and
// where clone3 is refused (a filter answers ENOSYS or EPERM) the child made by
// clone resets them itself. Seen in the child while it waits in its
// preparation (standard input on a FIFO without a writer): no caught signal,
// the ignored one still ignored.
struct HandlerRow {
  const char* name;
  int clone3Error;  // 0: clone3 allowed
};

class ChildHandlersTest : public ::testing::TestWithParam<HandlerRow> {};

void CaughtHere(int) {}

TEST_P(ChildHandlersTest, NoneOfTheParentsRunsInThePreparingChild) {
  SKIP_UNDER_EMULATION(kEmulatorShowsItselfInProc);
  const HandlerRow& row = GetParam();
  // Each case runs in a process of its own; the dispositions are put back.
  auto inThisProcess = [&] {
    signal(SIGUSR1, CaughtHere);
    signal(SIGUSR2, SIG_IGN);
    spawn_test::TempDir dir;
    const std::string fifo = dir / "fifo";
    if (mkfifo(fifo.c_str(), 0666) != 0) return std::string("mkfifo failed");
    fault_plan plan = row.clone3Error == 0 ? Plan(0, 0) : Plan(1, row.clone3Error, -1);
    plan.anyThread = 1;  // the start runs on a thread of its own
    const Fault fault("clone3", plan);
    std::atomic<bool> returned{false};
    spawn_test::Started started{};
    std::thread starter([&] {
      spawn_test::Launch launch = spawn_test::Sleeper();
      launch.stdHandleFiles = spawn_test::Redirects{fifo};
      started = spawn_test::Start(launch);
      returned = true;
    });
    std::string found;
    pid_t child = -1;
    for (int i = 0; i < 500 && child == -1; ++i) {
      for (const pid_t pid : spawn_test::ChildrenOfThisProcess()) {
        if (spawn_test::ReadFile("/proc/" + std::to_string(pid) + "/syscall")
                .rfind(std::to_string(SYS_openat) + " ", 0) == 0)
          child = pid;
      }
      if (child == -1) usleep(10000);
    }
    if (child == -1) {
      found = "no child waiting in its preparation";
    } else {
      const auto caught = std::stoull(spawn_test::StatusField(child, "SigCgt"), nullptr, 16);
      const auto ignored = std::stoull(spawn_test::StatusField(child, "SigIgn"), nullptr, 16);
      if (caught != 0) found += "caught signals in the preparing child: " + std::to_string(caught) + "; ";
      if ((ignored & (1ULL << (SIGUSR2 - 1))) == 0) found += "SIGUSR2 not ignored in the preparing child; ";
    }
    spawn_test::ReleaseFifoReader(fifo, returned,
                                  std::chrono::steady_clock::now() + std::chrono::seconds(10));
    starter.join();
    if (started.status != PROC_SUCCESS) found += "status " + std::to_string(started.status) + "; ";
    if (Calls("clone3") < 1) found += "clone3 was not asked for; ";
    if (started.status == PROC_SUCCESS) spawn_test::KillAndWait(started.pid);
    return found;
  };
  const std::string problem = inThisProcess();
  signal(SIGUSR1, SIG_DFL);
  signal(SIGUSR2, SIG_DFL);
  EXPECT_EQ("", problem);
}

INSTANTIATE_TEST_SUITE_P(LaunchClone, ChildHandlersTest,
                         ::testing::Values(HandlerRow{"Clone3", 0}, HandlerRow{"Clone3RefusedEnosys", ENOSYS},
                                           HandlerRow{"Clone3RefusedEperm", EPERM}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
