// Starts in the parent's memory (the default way) when a call on the way
// fails: clone itself (out of process slots or memory, another error, or
// refused, which falls back to the fork), and the child's steps, which it
// reports over the exec-outcome pipe as a forked child does. Each row checks
// the status, sysErr, the record's pid and state, the trace line, and that
// no descriptor, heap block or process is left.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "emulation.h"
#include "fault_fixture.h"
#include "unix_process.h"
#include "unix_process_test_support.h"

namespace {

using spawn_test::Launch;
using spawn_test::Redirects;

struct LaunchRow {
  const char* name;
  bool detached;
  Launch launch;
  const char* function;
  fault_plan plan;
  int32_t status;
  int32_t sysErr;
  const char* line;  // a trace line the start must write, or null
  int pid;           // -1 "-1" (nothing made), 0 "0" (no grandchild id), 1 a real id
  int32_t state;
  int orphans;  // processes that outlive the start and end by themselves
};

fault_plan InChild(fault_plan plan) {
  plan.where = FAULT_CHILD;
  return plan;
}

Launch Detached(Launch launch) {
  launch.detached = true;
  return launch;
}

Launch Missing() {
  Launch launch;
  launch.executable = "/nonexistent/program";
  return launch;
}

Launch InDirectory() {
  Launch launch;
  launch.workingDirectory = "/tmp";
  return launch;
}

Launch StdinNamed() {
  Launch launch;
  launch.stdHandleFiles = Redirects{std::string("/dev/null"), std::nullopt, std::nullopt};
  return launch;
}

using faults::Plan;

const LaunchRow kRows[] = {
    // --- clone, attached: the same statuses as a failed fork ---------------------
    {"CloneEagain", false, Launch{}, "clone", Plan(1, EAGAIN), PROC_OUT_OF_MEMORY, EAGAIN,
     "FORK failed.  ERRNO: [11]\n", -1, 1, 0},
    {"CloneEnomem", false, Launch{}, "clone", Plan(1, ENOMEM), PROC_OUT_OF_MEMORY, ENOMEM,
     "FORK failed.  ERRNO: [12]\n", -1, 1, 0},
    {"CloneOther", false, Launch{}, "clone", Plan(1, ENOSPC), PROC_SYSTEM_ERR, ENOSPC,
     "FORK failed.  ERRNO: [28]\n", -1, 1, 0},
    // Refused: the start forks instead, and succeeds.
    {"CloneRefused", false, Launch{}, "clone", Plan(1, EPERM), PROC_SUCCESS, 0,
     "Launch in the parent's memory refused.  ERRNO: [1].  Falling back to FORK.\n", 1, 1, 0},
    // --- clone, detached -------------------------------------------------------------
    {"FirstCloneEagain", true, Detached(Launch{}), "clone", Plan(1, EAGAIN), PROC_OUT_OF_MEMORY, EAGAIN,
     nullptr, 0, 1, 0},
    {"FirstCloneEnomem", true, Detached(Launch{}), "clone", Plan(1, ENOMEM), PROC_OUT_OF_MEMORY, ENOMEM,
     nullptr, 0, 1, 0},
    {"FirstCloneOther", true, Detached(Launch{}), "clone", Plan(1, ENOSPC), PROC_SYSTEM_ERR, ENOSPC, nullptr,
     0, 1, 0},
    // The second clone is the intermediate child's: no grandchild id arrives.
    {"SecondCloneEagain", true, Detached(Launch{}), "clone", Plan(2, EAGAIN), PROC_SYSTEM_ERR, 0, nullptr, 0,
     1, 0},
    {"FirstCloneRefused", true, Detached(Launch{}), "clone", Plan(1, ENOSYS), PROC_SUCCESS, 0,
     "Launch in the parent's memory refused.  ERRNO: [38].  Falling back to FORK.\n", 1, 1, 1},
    // --- the child's steps, reported over the exec-outcome pipe -------------------
    {"NiceReadRefused", false, Launch{}, "nice", InChild(Plan(1, EPERM)), PROC_INVALID_PRIORITY, EPERM,
     nullptr, 1, 0, 0},
    {"Chdir", false, InDirectory(), "chdir", InChild(Plan(1, EACCES)), PROC_INVALID_DIRECTORY, EACCES,
     "Working directory check failed for directory: [/tmp]\n", 1, 0, 0},
    {"SetPgid", false, Launch{}, "setpgid", InChild(Plan(1, EPERM)), PROC_INVALID_PROCESS_GROUP, EPERM,
     "Failed setting of process group to PGID: [0]\n", 1, 0, 0},
    {"RedirectOpenEmfile", false, StdinNamed(), "open", InChild(Plan(1, EMFILE)), PROC_OUT_OF_FILE_HANDLES,
     EMFILE, nullptr, 1, 0, 0},
    {"ExecEnomem", false, Launch{}, "execve", InChild(Plan(1, ENOMEM)), PROC_OUT_OF_MEMORY, ENOMEM,
     "Past SetupChildContext and execvp block.  An error occurred.  Return value is: [13] and sysErr is: "
     "[12]\n",
     1, 0, 0},
    {"ExecEacces", false, Missing(), "execve", InChild(Plan(1, EACCES)), PROC_INVALID_EXECUTABLE, EACCES,
     nullptr, 1, 0, 0},
    {"GrandchildExec", true, Detached(Launch{}), "execve", InChild(Plan(1, ENOMEM)), PROC_OUT_OF_MEMORY,
     ENOMEM, nullptr, 1, 0, 1},
    {"GrandchildRedirectOpen", true, Detached(StdinNamed()), "open", InChild(Plan(1, EACCES)),
     PROC_INVALID_FILE, EACCES, nullptr, 1, 0, 1},
};

// Reaps `expected` processes that ended on their own (detached grandchildren
// come to this process, a subreaper), waiting up to 10 s for them.
int ReapOrphans(int expected) {
  int reaped = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (reaped < expected && std::chrono::steady_clock::now() < deadline) {
    if (waitpid(-1, nullptr, WNOHANG) > 0) {
      ++reaped;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return reaped;
}

void PrintTo(const LaunchRow& row, std::ostream* os) { *os << row.name; }

class LaunchFault : public ::testing::TestWithParam<LaunchRow> {};

TEST_P(LaunchFault, ReportsTheFailureAndLeavesNothingBehind) {
  ASSERT_TRUE(faults::ShimLoaded());
  setenv("__JNI_PROCESS_LAUNCH", "none", 1);  // the default way
  const LaunchRow& row = GetParam();
  // Orphaned grandchildren come here, not to PID 1, which does not reap. An
  // attached start leaves no orphan and runs under an emulator without it.
  if (row.detached) SKIP_UNDER_EMULATION(kEmulatorHasNoSubreaper);
  if (TestEmulator() == nullptr) {
    ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
  }
  // The first starts load what the C library keeps for good, and have the
  // shim find the functions it wraps.
  spawn_test::Start(Launch{});
  ReapOrphans(1);
  if (row.detached) {
    spawn_test::Start(Detached(Launch{}));
    ReapOrphans(1);
  }
  const faults::Resources before;

  spawn_test::Started started{};
  long injected = 0;
  const faults::Traced traced = faults::Trace([&] {
    faults::Fault fault(row.function, row.plan);
    started = spawn_test::Start(row.launch);
    injected = faults::Injected(row.function);
  });
  EXPECT_GE(injected, 1) << "the fault was never met";
  EXPECT_EQ(row.status, started.status);
  EXPECT_EQ(row.sysErr, started.sysErr);
  EXPECT_EQ(row.state, started.state);
  if (row.pid == 1) {
    EXPECT_GT(started.pid, 0);
  } else {
    EXPECT_EQ(row.pid, started.pid);
  }
  if (row.line != nullptr) {
    EXPECT_NE(std::string::npos, traced.out.find(row.line)) << traced.out;
  }
  EXPECT_EQ(0, traced.blocksLeft) << "heap blocks of the start left allocated";
  if (!row.detached && row.status == PROC_SUCCESS) {
    EXPECT_EQ(0, spawn_test::WaitExit(started.pid));
  }
  EXPECT_EQ(row.orphans, ReapOrphans(row.orphans));
  faults::ExpectNothingLeft(before, row.name);
}

INSTANTIATE_TEST_SUITE_P(Rows, LaunchFault, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<LaunchRow>& row) {
                           return std::string(row.param.detached ? "Detached" : "Attached") + row.param.name;
                         });

}  // namespace
