// Starts in the parent's memory (the default way) when a call on the way
// fails: clone itself (out of process slots or memory, another error, or
// refused, which falls back to the fork), and the child's steps, which it
// reports over the exec-outcome pipe as a forked child does. Each row checks
// the status, sysErr, the record's pid and state, the trace line, and that
// no descriptor, heap block or process is left.
#include <gtest/gtest.h>

#include <cerrno>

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
  PlanStorage storage;
  char* const argv[] = {nullptr};
  ASSERT_EQ(0, PrepareChildPlan(&storage, {"/bin/true", argv, nullptr, nullptr, 0, nullptr, -1, nullptr,
                                           nullptr, 0, nullptr}));
  int32_t outcome[2] = {-1, -1};
  int32_t sysErr = 0;
  ASSERT_EQ(PROC_SUCCESS, InitializePipe(outcome, &sysErr));
  SharedLaunch launch;
  launch.plan = &storage.plan;
  launch.writeEnd = outcome[1];
  int err = -1;
  pid_t child = -1;
  {
    const Fault refused(c.failing != nullptr ? c.failing : "clone",
                        Plan(c.failing != nullptr ? 1 : 0, EPERM));
    errno = c.staleErrno;
    child = LaunchChild(&launch, &storage, StartDeadline(), &err);
    if (c.failing != nullptr) {
      EXPECT_EQ(1, Injected(c.failing));
    }
  }
  ASSERT_GT(child, 0);
  EXPECT_EQ(0, err);
  EXPECT_EQ(PROC_SUCCESS, WaitForExecOutcome(outcome, &sysErr));
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

INSTANTIATE_TEST_SUITE_P(Ways, LaunchChildErrno,
                         ::testing::Values(ForkErrnoCase{"ForkAsked", "fork", nullptr, EBADF},
                                           ForkErrnoCase{"CloneRefused", nullptr, "clone", EBADF}),
                         [](const auto& row) { return row.param.name; });

}  // namespace
