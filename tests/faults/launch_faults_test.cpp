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
    // The second clone is the intermediate child's: no grandchild id arrives.
    DetachedRow("SecondCloneEagain", True, "clone", Plan(2, EAGAIN), PROC_SYSTEM_ERR, 0, nullptr, 0, 1, 0),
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

}  // namespace
