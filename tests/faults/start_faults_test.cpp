// Starts of processes when a system call on the way fails: in the parent
// (allocation, pipes, fork, the wait for the outcome and its reading) and in
// the child or grandchild between fork and exec (credentials, directory,
// process group, standard handles, the exec itself, the report to the
// parent). Each row checks the status, sysErr, the record's pid and state,
// the trace line, and that no descriptor, heap block or process is left.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "start_fault_rows.h"

namespace {

using namespace faults;  // the rows' vocabulary
using spawn_test::Names;

const StartRow kRows[] = {
    // --- attached: the parent, before the fork ---------------------------------
    Attached("ArgumentVectorArray", True, "malloc", FromLibrary(Plan(1, ENOMEM)), PROC_SYSTEM_ERR, ENOMEM,
             nullptr, 0, 1),
    Attached("ArgumentVectorName", True, "malloc", FromLibrary(Plan(2, ENOMEM)), PROC_SYSTEM_ERR, ENOMEM,
             nullptr, 0, 1),
    Attached("ExecCandidates", True, "malloc", FromLibrary(Plan(3, ENOMEM)), PROC_SYSTEM_ERR, ENOMEM, nullptr,
             0, 1),
    Attached("ScriptArguments", True, "malloc", FromLibrary(Plan(4, ENOMEM)), PROC_SYSTEM_ERR, ENOMEM,
             nullptr, 0, 1),
    // A lookup that cannot even get its buffer finds nothing; the child
    // reports it at its step, with sysErr 0.
    Attached("GroupLookupBuffer", WithGroup, "malloc", FromLibrary(Plan(3, ENOMEM)), PROC_INVALID_GROUP, 0,
             "Failed to look up group: [daemon]\n", 1, 0),
    Attached("UserLookupBuffer", WithUser, "malloc", FromLibrary(Plan(3, ENOMEM)), PROC_INVALID_USERNAME, 0,
             "Failed user lookup of userid: [daemon]\n", 1, 0),
    Attached("PipeRefused", True, "pipe2", Plan(1, EMFILE), PROC_SYSTEM_ERR, EMFILE, nullptr, 0, 1),
    Attached("PipeRefusedNfile", True, "pipe2", Plan(1, ENFILE), PROC_SYSTEM_ERR, ENFILE, nullptr, 0, 1),
    Attached("ForkEagain", True, "fork", Plan(1, EAGAIN), PROC_OUT_OF_MEMORY, EAGAIN,
             "FORK failed.  ERRNO: [11]\n", -1, 1),
    Attached("ForkEnomem", True, "fork", Plan(1, ENOMEM), PROC_OUT_OF_MEMORY, ENOMEM,
             "FORK failed.  ERRNO: [12]\n", -1, 1),
    Attached("ForkOther", True, "fork", Plan(1, ENOSYS), PROC_SYSTEM_ERR, ENOSYS,
             "FORK failed.  ERRNO: [38]\n", -1, 1),
    // --- attached: the child, reported over the exec-outcome pipe ---------------
    Attached("NiceReadRefused", True, "nice", InChild(Plan(1, EPERM)), PROC_INVALID_PRIORITY, EPERM, nullptr,
             1, 0),
    Attached("SupplementaryGroups", WithGroup, "setgroups", InChild(Plan(1, EPERM)), PROC_INVALID_GROUP,
             EPERM, "Failed to clear off any supplamental groups from the parent.\n", 1, 0),
    Attached("SupplementaryGroupsForcedGroup", WithUser, "setgroups", InChild(Plan(1, EPERM)),
             PROC_INVALID_GROUP, EPERM, "Failed to clear off any supplamental groups from the parent.\n", 1,
             0),
    Attached("SetGid", WithGroup, "setgid", InChild(Plan(1, EPERM)), PROC_INVALID_GROUP, EPERM,
             "Failed to set the group to GID: [1]\n", 1, 0),
    Attached("SetGidForcedGroup", WithUser, "setgid", InChild(Plan(1, EPERM)), PROC_INVALID_GROUP, EPERM,
             "Failed to set the group to GID: [1]\n", 1, 0),
    Attached("SetUid", WithUser, "setuid", InChild(Plan(1, EAGAIN)), PROC_INVALID_USERNAME, EAGAIN,
             "Failed to set the process user association to UID: [1]\n", 1, 0),
    Attached("Chdir", InDirectory, "chdir", InChild(Plan(1, EACCES)), PROC_INVALID_DIRECTORY, EACCES,
             "Working directory check failed for directory: [/tmp]\n", 1, 0),
    Attached("SetPgid", True, "setpgid", InChild(Plan(1, EPERM)), PROC_INVALID_PROCESS_GROUP, EPERM,
             "Failed setting of process group to PGID: [0]\n", 1, 0),
    Attached("RedirectOpenEmfile", StdinNamed, "open", InChild(Plan(1, EMFILE)), PROC_OUT_OF_FILE_HANDLES,
             EMFILE, nullptr, 1, 0),
    Attached("RedirectOpenEnfile", StdinNamed, "open", InChild(Plan(1, ENFILE)), PROC_OUT_OF_FILE_HANDLES,
             ENFILE, nullptr, 1, 0),
    Attached("RedirectOpenEacces", StdinNamed, "open", InChild(Plan(1, EACCES)), PROC_INVALID_FILE, EACCES,
             nullptr, 1, 0),
    Attached("RedirectOpenOther", StdinNamed, "open", InChild(Plan(1, EIO)), PROC_SYSTEM_ERR, EIO, nullptr, 1,
             0),
    Attached("RedirectDupEmfile", StdinNamed, "dup2", InChild(Plan(1, EMFILE)), PROC_OUT_OF_FILE_HANDLES,
             EMFILE, nullptr, 1, 0),
    Attached("RedirectDupOther", StdinNamed, "dup2", InChild(Plan(1, EINVAL)), PROC_INVALID_FILE, EINVAL,
             nullptr, 1, 0),
    Attached("RedirectDupWrongDescriptor", StdinNamed, "dup2", FakeDup(9), PROC_INVALID_FILE, EBADF, nullptr,
             1, 0),
    Attached("DevNullDupEmfile", NoRedirects, "dup2", InChild(Plan(1, EMFILE)), PROC_OUT_OF_FILE_HANDLES,
             EMFILE, "Dup'ing /dev/null into stdin has failed. with EMFILE or ENFILE.\n", 1, 0),
    Attached("DevNullDupOther", NoRedirects, "dup2", InChild(Plan(1, EBADF)), PROC_INVALID_FILE, EBADF,
             "Dup'ing /dev/null into stdin has failed.  The handle was invalid.\n", 1, 0),
    Attached("DevNullDupWrongDescriptor", NoRedirects, "dup2", FakeDup(9), PROC_INVALID_FILE, EBADF,
             "Dup'ing /dev/null into stdin has failed.  Returning system error of EBADF.\n", 1, 0),
    Attached(
        "ExecEnomem", True, "execve", InChild(Plan(1, ENOMEM)), PROC_OUT_OF_MEMORY, ENOMEM,
        "Past SetupChildContext and execvp block.  An error occurred.  Return value is: [13] and sysErr is: "
        "[12]\n",
        1, 0),
    Attached("ExecEmfile", True, "execve", InChild(Plan(1, EMFILE)), PROC_OUT_OF_FILE_HANDLES, EMFILE,
             nullptr, 1, 0),
    Attached("ExecE2big", True, "execve", InChild(Plan(1, E2BIG)), PROC_SYSTEM_ERR, E2BIG, nullptr, 1, 0),
    Attached("ExecEacces", True, "execve", InChild(Plan(1, EACCES)), PROC_INVALID_EXECUTABLE, EACCES, nullptr,
             1, 0),
    // --- attached: the parent's wait for the outcome ---------------------------
    Attached("WaitFails", True, "ppoll", InParent(Plan(1, ENOMEM)), PROC_SYSTEM_ERR, ENOMEM,
             "WaitForExecOutcome completed.  Return value was: [10] and sysErr was: [12]\n", 1, 0),
    Attached("ReadFails", True, "read", InParent(Plan(1, EIO)), PROC_SYSTEM_ERR, EIO, nullptr, 1, 0),
    // 1 to 3 bytes of the message: no errno of its own.
    Attached("ReadShort", Missing, "read", Short(1, 2, FAULT_PARENT), PROC_SYSTEM_ERR, 0, nullptr, 1, 0),
    // The report reaches the pipe without its status (tag and sysErr only):
    // the child's sysErr still counts.
    Attached("MessageCutShort", Missing, "write", Short(1, 8, FAULT_CHILD), PROC_SYSTEM_ERR, ENOENT, nullptr,
             1, 0),
    // The parent's read gets the report without its status.
    Attached("StatusReadFails", Missing, "read", Short(1, 8, FAULT_PARENT), PROC_SYSTEM_ERR, ENOENT, nullptr,
             1, 0),
    // --- attached: interrupted calls are repeated ---------------------------------
    Attached("WaitInterrupted", True, "ppoll", InParent(Plan(1, EINTR)), PROC_SUCCESS, 0, nullptr, 1, 1),
    Attached("ReadInterrupted", Missing, "read", InParent(Plan(1, EINTR)), PROC_INVALID_EXECUTABLE, ENOENT,
             nullptr, 1, 0),
    Attached("KillInterrupted", Missing, "kill", InParent(Plan(1, EINTR)), PROC_INVALID_EXECUTABLE, ENOENT,
             nullptr, 1, 0),
    Attached("ReapInterrupted", Missing, "waitpid", InParent(Plan(1, EINTR)), PROC_INVALID_EXECUTABLE, ENOENT,
             nullptr, 1, 0),
    Attached("RedirectDupInterrupted", StdinNamed, "dup2", InChild(Plan(1, EINTR)), PROC_SUCCESS, 0, nullptr,
             1, 1),
    // /dev/null cannot be opened: standard input is closed, the start goes on.
    Attached(
        "DevNullOpenFails", NoRedirects, "open", InChild(Plan(1, EMFILE)), PROC_SUCCESS, 0,
        "Failed to open /dev/null for stdin (since no redirect was specified).  The reported error (errno) "
        "was: [24].  Closing stdin instead.\n",
        1, 1),

    // --- detached --------------------------------------------------------------------
    DetachedRow("ArgumentVector", True, "malloc", FromLibrary(Plan(1, ENOMEM)), PROC_SYSTEM_ERR, ENOMEM,
                nullptr, 0, 1, 0),
    DetachedRow("ExecOutcomePipe", True, "pipe2", Plan(1, EMFILE), PROC_SYSTEM_ERR, EMFILE, nullptr, 0, 1, 0),
    DetachedRow("PidPipeEmfile", True, "pipe2", Plan(2, EMFILE), PROC_OUT_OF_FILE_HANDLES, EMFILE, nullptr, 0,
                1, 0),
    DetachedRow("PidPipeEnfile", True, "pipe2", Plan(2, ENFILE), PROC_OUT_OF_FILE_HANDLES, ENFILE, nullptr, 0,
                1, 0),
    DetachedRow("PidPipeOther", True, "pipe2", Plan(2, EFAULT), PROC_SYSTEM_ERR, EFAULT, nullptr, 0, 1, 0),
    DetachedRow("FirstForkEagain", True, "fork", Plan(1, EAGAIN), PROC_OUT_OF_MEMORY, EAGAIN, nullptr, 0, 1,
                0),
    DetachedRow("FirstForkEnomem", True, "fork", Plan(1, ENOMEM), PROC_OUT_OF_MEMORY, ENOMEM, nullptr, 0, 1,
                0),
    DetachedRow("FirstForkOther", True, "fork", Plan(1, ENOSYS), PROC_SYSTEM_ERR, ENOSYS, nullptr, 0, 1, 0),
    // The second fork is the 2nd fork of the tree: the intermediate child's,
    // which tells the parent its errno in place of an id.
    DetachedRow("SecondFork", True, "fork", Plan(2, EAGAIN), PROC_SYSTEM_ERR, EAGAIN, nullptr, 0, 1, 0),
    // The grandchild was forked but its id never arrives whole (EPIPE: the
    // intermediate child ended without telling); it runs and ends on its own
    // (no handle refers to it).
    DetachedRow("PidMessageLost", True, "write", InIntermediate(Plan(1, EPIPE)), PROC_SYSTEM_ERR, EPIPE,
                nullptr, 0, 1, 1),
    DetachedRow("PidMessageShort", True, "write", Short(1, 2, FAULT_FIRST_CHILD), PROC_SYSTEM_ERR, EPIPE,
                nullptr, 0, 1, 1),
    DetachedRow("PidReadShort", True, "read", Short(1, 2, FAULT_PARENT), PROC_SYSTEM_ERR, EPIPE, nullptr, 0,
                1, 1),
    DetachedRow("PidReadFails", True, "read", InParent(Plan(1, EIO)), PROC_SYSTEM_ERR, EIO, nullptr, 0, 1, 1),
    DetachedRow("PidReadInterrupted", True, "read", InParent(Plan(1, EINTR)), PROC_SUCCESS, 0, nullptr, 1, 1,
                1),
    DetachedRow("GrandchildSupplementaryGroups", WithGroup, "setgroups", InChild(Plan(1, EPERM)),
                PROC_INVALID_GROUP, EPERM, nullptr, 1, 0, 1),
    DetachedRow("GrandchildExec", True, "execve", InChild(Plan(1, ENOMEM)), PROC_OUT_OF_MEMORY, ENOMEM,
                nullptr, 1, 0, 1),
    DetachedRow("GrandchildMessageCutShort", Missing, "write", Short(1, 8, FAULT_GRANDCHILD), PROC_SYSTEM_ERR,
                ENOENT, nullptr, 1, 0, 1),
    // The first poll waits for the grandchild's id, the second for its outcome.
    DetachedRow("WaitFails", True, "ppoll", InParent(Plan(2, ENOMEM)), PROC_SYSTEM_ERR, ENOMEM, nullptr, 1, 0,
                1),
    DetachedRow("OutcomeReadFails", True, "read", InParent(Plan(2, EIO)), PROC_SYSTEM_ERR, EIO, nullptr, 1, 0,
                1),
};

class StartFault : public ::testing::TestWithParam<StartRow> {};

// These rows follow the children that fork makes (the shim counts forks to
// tell the child from the grandchild); launch_faults_test has
// those of a start in the parent's memory.
TEST_P(StartFault, ReportsTheFailureAndLeavesNothingBehind) { RunStartRow(GetParam(), "fork"); }

INSTANTIATE_TEST_SUITE_P(Rows, StartFault, ::testing::ValuesIn(kRows), RowName);

// Every allocation of a start fails in turn, the 1st, then the 2nd, ..., until
// a start meets none: each start fails cleanly (out of memory before the
// fork, or a lookup that found nothing, reported by the child) or succeeds,
// and none leaves anything behind.
class EveryAllocation : public ::testing::TestWithParam<std::pair<bool, bool>> {};

TEST_P(EveryAllocation, FailsCleanlyOrSucceeds) {
  ASSERT_TRUE(ShimLoaded());
  setenv("__JNI_PROCESS_LAUNCH", GetParam().second ? "fork" : "none", 1);
  // Orphaned grandchildren come here; an attached start leaves none.
  if (GetParam().first) SKIP_UNDER_EMULATION(kEmulatorHasNoSubreaper);
  if (TestEmulator() == nullptr) {
    ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
  }
  Launch launch;
  launch.argv = Names{"a", "b"};
  launch.envp = Names{"A=1", "PATH=/usr/bin:/bin"};
  if (geteuid() == 0) {  // the lookups' allocations too; a plain user may not switch
    launch.groupName = "daemon";
    launch.userName = "daemon";
  }
  launch.executable = "true";  // searched along PATH
  launch.detached = GetParam().first;
  getgrnam("daemon");
  getpwnam("daemon");
  spawn_test::Start(Launch{});
  ReapOrphans(1);
  // And the ones a start that changes the user brings up (the start
  // helper's in-memory file), which last as long as the process.
  spawn_test::Start(launch);
  ReapOrphans(1);
  const Resources before;
  spawn_test::Started started{};
  const int failures = FailEachInTurn(
      "malloc", FromLibrary(Plan(1, ENOMEM)), 100, [&] { started = spawn_test::Start(launch); },
      [&](int nth) {
        if (started.status == PROC_SUCCESS) {
          if (!launch.detached) spawn_test::WaitExit(started.pid);
        } else if (started.status == PROC_SYSTEM_ERR) {
          EXPECT_EQ(ENOMEM, started.sysErr) << "allocation " << nth;
        } else {
          EXPECT_TRUE(started.status == PROC_INVALID_GROUP || started.status == PROC_INVALID_USERNAME)
              << "allocation " << nth << ": status " << started.status;
          EXPECT_EQ(0, started.sysErr) << "allocation " << nth;
        }
        // A detached grandchild (successful or not) ends by itself and comes here.
        if (launch.detached && started.pid > 0) {
          EXPECT_EQ(1, ReapOrphans(1)) << "allocation " << nth;
        }
      });
  EXPECT_GE(failures, 5);
  RecordProperty("allocations_failed", failures);
  ExpectNothingLeft(before, "every allocation of a start");
}

// (detached, by fork)
INSTANTIATE_TEST_SUITE_P(AttachedAndDetached, EveryAllocation,
                         ::testing::Values(std::pair{false, true}, std::pair{true, true},
                                           std::pair{false, false}, std::pair{true, false}),
                         [](const auto& row) {
                           return std::string(row.param.first ? "Detached" : "Attached") +
                                  (row.param.second ? "ByFork" : "InParentMemory");
                         });

}  // namespace
