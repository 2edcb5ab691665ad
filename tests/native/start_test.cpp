// Starts, attached and detached: success, the failures a start reports, the
// time-out, and the trace a start writes.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <thread>

#include "emulation.h"
#include "unix_process_test_support.h"

namespace {

using namespace spawn_test;

// --- Successful attached starts -----------------------------------------------

TEST(AttachedStart, StartsAChildAndReportsSuccessAtTheExec) {
  Launch launch = Sleeper();
  const Started started = Start(launch);
  ASSERT_EQ(PROC_SUCCESS, started.status);
  EXPECT_EQ(0, started.sysErr);
  EXPECT_EQ(1, started.state);
  // A hard stop, because the calls below take this number as a process id: kill with 0 would
  // signal the test's own process group, and -1 every process it may signal.
  ASSERT_GT(started.pid, 0);
  // Reported as soon as the exec replaced the child, not when it ends.
  EXPECT_EQ(0, waitpid(started.pid, nullptr, WNOHANG));
  // The caller itself is the parent, so an attached start puts no intermediate process between the
  // two; DetachedStart below expects the opposite.
  EXPECT_EQ(getpid(), StatField(started.pid, kStatPpid));
  KillAndWait(started.pid);
}

// A record whose pid text is already filled in must come back as a success with nothing touched,
// whichever kind of start is asked for.
TEST(AttachedStart, ARecordThatWasSpawnedAlreadyStartsNothing) {
  ProcessRecord* record = unix_AllocateProcessRecord();
  char executable[] = "/bin/true";
  record->executable = executable;
  strcpy(record->pid, "4711");
  // 99 is a sentinel: finding it again after the call shows that this path does not even reset
  // sysErr to 0.
  int32_t sysErr = 99;
  for (const int32_t detached : {0, 1}) {
    EXPECT_EQ(PROC_SUCCESS, unix_spawnProcess(record, detached, &sysErr));
    EXPECT_EQ(99, sysErr);
    EXPECT_STREQ("4711", record->pid);
  }
  EXPECT_TRUE(HasNoChildren());
  // Only the record is freed; its executable points to the array on this test's stack.
  free(record);
}
// One way to make a start fail. The shape edits an otherwise default Launch, so the row's own
// change is what causes the failure. It is a function and not a ready Launch because many rows
// need names inside a temporary directory that exists only once the test runs.
struct FailureCase {
  const char* name;
  std::function<void(Launch&, const TempDir&)> shape;
  int32_t status;
  // 0 where the status says it all and no errno belongs to the failure, as for an unknown user or
  // group.
  int32_t sysErr;
};

class StartFailureTest : public ::testing::TestWithParam<FailureCase> {};

// Prepares the directory the rows refer to, lets the row shape the launch, and then checks the
// report together with the clean-up. The files must exist before the shape runs and the start
// follows.
TEST_P(StartFailureTest, IsReportedAndLeavesNoChild) {
  const FailureCase& c = GetParam();
  TempDir dir;
  // Mode 0644 leaves out the execute bit, so the NotExecutable row gets EACCES; with the file
  // absent it would be ENOENT.
  WriteFile(dir / "not-executable", "#!/bin/sh\n", 0644);
  // The first component of the long relative name in RelativeName4097.
  mkdir((dir / "sub").c_str(), 0755);
  Launch launch;
  c.shape(launch, dir);
  const Started started = Start(launch);
  EXPECT_EQ(c.status, started.status);
  EXPECT_EQ(c.sysErr, started.sysErr);
  EXPECT_EQ(0, started.state);
  // The record names the child even though the start failed, which lets the next check ask whether
  // exactly that process is gone.
  EXPECT_GT(started.pid, 0);
  EXPECT_TRUE(IsGone(started.pid));
  EXPECT_TRUE(HasNoChildren());
}

// Pads a directory name to exactly the given length without changing what it refers to, since "/."
// stays in the same directory. Each round adds two characters, so the loop overshoots by one at
// most: "sub" to 6 grows to "sub/." (5), then "sub/./." (7), and is cut to "sub/./". The start
// must not be longer than the length, or its own end would be cut off.
std::string Long(const std::string& start, size_t length) {
  std::string name = start;
  while (name.size() < length) name += "/.";
  if (name.size() > length) name.resize(length);  // ends in "/" at worst
  return name;
}

// Each row becomes a test named after its first field, so the names must be unique and made of
// letters, digits and underscores, as googletest demands. The statuses separate failures that
// share an errno: ENOENT alone could mean the executable, the directory or a redirect file.
INSTANTIATE_TEST_SUITE_P(
    Rows, StartFailureTest,
    ::testing::Values(
        FailureCase{"MissingExecutable",
                    [](Launch& l, const TempDir&) { l.executable = "/nonexistent/tool"; },
                    PROC_INVALID_EXECUTABLE, ENOENT},
        FailureCase{"NotExecutable", [](Launch& l, const TempDir& d) { l.executable = d / "not-executable"; },
                    PROC_INVALID_EXECUTABLE, EACCES},
        FailureCase{"Directory", [](Launch& l, const TempDir& d) { l.executable = d.path(); },
                    PROC_INVALID_EXECUTABLE, EACCES},
        FailureCase{"EmptyExecutable", [](Launch& l, const TempDir&) { l.executable = ""; },
                    PROC_INVALID_EXECUTABLE, ENOENT},
        FailureCase{"NameNotOnPath",
                    [](Launch& l, const TempDir&) {
                      // No slash in the name, so the start has to search PATH for it, and ENOENT
                      // is the outcome of the whole search.
                      l.executable = "spawn-test-no-such-tool";
                      l.envp = Names{"PATH=/usr/bin:/bin"};  // one that any user can search
                    },
                    PROC_INVALID_EXECUTABLE, ENOENT},
        FailureCase{"NameLongerThanAFileName",
                    [](Launch& l, const TempDir&) { l.executable = std::string(256, 'x'); }, PROC_SYSTEM_ERR,
                    ENAMETOOLONG},
        FailureCase{"MissingDirectory",
                    [](Launch& l, const TempDir& d) { l.workingDirectory = d / "missing"; },
                    PROC_INVALID_DIRECTORY, ENOENT},
        FailureCase{"EmptyDirectory", [](Launch& l, const TempDir&) { l.workingDirectory = ""; },
                    PROC_INVALID_DIRECTORY, ENOENT},
        FailureCase{"UnknownUser", [](Launch& l, const TempDir&) { l.userName = "spawn-test-no-such-user"; },
                    PROC_INVALID_USERNAME, 0},
        FailureCase{"UnknownUserAfterTheGroup",
                    [](Launch& l, const TempDir&) {
                      // The process's own group, so the group step succeeds and the failure can
                      // only come from the user name.
                      l.groupName = getgrgid(getgid())->gr_name;  // allowed without root too
                      l.userName = "spawn-test-no-such-user";
                    },
                    PROC_INVALID_USERNAME, 0},
        FailureCase{"UnknownGroup",
                    [](Launch& l, const TempDir&) { l.groupName = "spawn-test-no-such-group"; },
                    PROC_INVALID_GROUP, 0},
        FailureCase{"NegativeProcessGroup", [](Launch& l, const TempDir&) { l.processGroup = -1; },
                    PROC_INVALID_PROCESS_GROUP, EINVAL},
        FailureCase{"ProcessGroupThatDoesNotExist",
                    [](Launch& l, const TempDir&) { l.processGroup = INT_MAX; }, PROC_INVALID_PROCESS_GROUP,
                    EPERM},
        FailureCase{"InputFileMissing",
                    [](Launch& l, const TempDir& d) { l.stdHandleFiles = Redirects{d / "missing"}; },
                    PROC_INVALID_FILE, ENOENT},
        FailureCase{"OutputInMissingDirectory",
                    [](Launch& l, const TempDir& d) {
                      // The entries stand for standard input, output and error in that order; the
                      // absent first one leaves the output as the only file that can fail.
                      l.stdHandleFiles = Redirects{std::nullopt, d / "missing/out"};
                    },
                    PROC_INVALID_FILE, ENOENT},
        FailureCase{"ErrorInMissingDirectory",
                    [](Launch& l, const TempDir& d) {
                      // The "!" in front is a marker and not part of the file name; the
                      // LoneMarkerIsTheDirectory row shows what remains when nothing follows it.
                      l.stdHandleFiles = Redirects{std::nullopt, std::nullopt, "!" + (d / "missing/err")};
                    },
                    PROC_INVALID_FILE, ENOENT},
        FailureCase{"EmptyOutputNameIsTheDirectory",
                    [](Launch& l, const TempDir& d) {
                      // An empty name ends up as the working directory itself, and opening a
                      // directory for writing gives EISDIR. Setting the directory here keeps the
                      // row independent of where the tests are run.
                      l.workingDirectory = d.path();
                      l.stdHandleFiles = Redirects{std::nullopt, ""};
                    },
                    PROC_SYSTEM_ERR, EISDIR},
        FailureCase{"LoneMarkerIsTheDirectory",
                    [](Launch& l, const TempDir& d) {
                      l.workingDirectory = d.path();
                      // With the marker taken off, the name is empty, so this must fail exactly
                      // like the row above.
                      l.stdHandleFiles = Redirects{std::nullopt, "!"};
                    },
                    PROC_SYSTEM_ERR, EISDIR},
        // 4096 characters pass the check; the system itself takes 4095 at most
        FailureCase{"AbsoluteName4096",
                    [](Launch& l, const TempDir& d) {
                      // The name gets past the length check and fails only when the file is
                      // opened, because the system's limit of 4096 includes the terminating null.
                      // Hence PROC_SYSTEM_ERR here, against PROC_INVALID_FILE for one character
                      // more, with the same errno in both rows.
                      l.stdHandleFiles = Redirects{std::nullopt, Long(d.path(), 4096)};
                    },
                    PROC_SYSTEM_ERR, ENAMETOOLONG},
        FailureCase{"AbsoluteName4097",
                    [](Launch& l, const TempDir& d) {
                      l.stdHandleFiles = Redirects{std::nullopt, Long(d.path(), 4097)};
                    },
                    PROC_INVALID_FILE, ENAMETOOLONG},
        FailureCase{
            "RelativeName4097",
            [](Launch& l, const TempDir& d) {
              // Must be set before the next line, which reads its size.
              l.workingDirectory = d.path() + "/";
              // The 1 stands for a separator that is counted between directory and name even
              // though the directory already ends in "/". With a directory of 20 characters the
              // name gets 4097 - 1 - 20 = 4076, and 20 + 1 + 4076 = 4097 is one more than the
              // check lets through.
              l.stdHandleFiles = Redirects{std::nullopt, Long("sub", 4097 - 1 - l.workingDirectory->size())};
            },
            PROC_INVALID_FILE, ENAMETOOLONG}),
    [](const auto& row) { return row.param.name; });

// Opening a fifo for reading blocks until somebody opens it for writing, so the child hangs before
// its exec and the parent hears neither success nor failure. Only the time-out can end this start.
TEST(AttachedStart, AChildBlockedInItsPreparationTimesOutAndIsKilled) {
  TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
  // Sets the length of a "second" of the time-out to 5 ms: the default of 120 seconds, visible in
  // the trace test below, then lasts 120 * 5 = 600 ms. It has to be a named object, as a temporary
  // would be destroyed before the start.
  const ShortTimeout shortTimeout(5);  // 600 ms
  Launch launch;
  launch.stdHandleFiles = Redirects{fifo};  // the open waits for a writer that never comes
  const Started started = Start(launch);
  EXPECT_EQ(PROC_CREATE_TIMEOUT, started.status);
  EXPECT_EQ(ETIMEDOUT, started.sysErr);
  EXPECT_EQ(0, started.state);
  // Being gone means killed and reaped: the child would otherwise still hang in its open, or
  // remain as a zombie.
  EXPECT_TRUE(IsGone(started.pid));
  EXPECT_TRUE(HasNoChildren());
}

// --- The trace of a start -----------------------------------------------------

TEST(AttachedStartTrace, FailedExecIsTracedByChildAndParentInOrder) {
  const Names messages = TraceMessages(TraceOf([] {
    Launch launch;
    launch.executable = "/nonexistent/tool";
    // Shows up in the trace as argument 1, behind the executable as argument 0.
    launch.argv = Names{"x"};
    Start(launch);
  }));
  // An empty result means that the lines were found in this order; other lines may stand between
  // them. The list covers the parent up to the creation of the child and then the child up to its
  // failed exec. The closing numbers are the status 11 and errno 2, ENOENT.
  EXPECT_EQ("",
            MissingInOrder(messages, {
                                         "> entering: [unix_spawnProcess()]",
                                         "Calling unix_CreateProcess.",
                                         "> entering: [unix_CreateProcess()]",
                                         "> entering: [GenerateCmdLine()]",
                                         "< exiting: [GenerateCmdLine()]",
                                         "> entering: [InitializePipe()]",
                                         "< exiting: [InitializePipe()]",
                                         "> entering: [SetupChildContext()]",
                                         "Trying to set process priority to computed value of: [0]",
                                         "Trying to set process group to: [0]",
                                         "> entering: [SetupChildStdHandles()]",
                                         "< exiting: [SetupChildStdHandles()]",
                                         "< exiting: [SetupChildContext()]",
                                         "Past SetupChildContext.  Return value was: [0] and sysErr was: [0]",
                                         "About to Exec process -- envp == NULL",
                                         "New process will be created from executable: [/nonexistent/tool]",
                                         "Arguments to the binary are:",
                                         "Executable argument [0]: [/nonexistent/tool]",
                                         "Executable argument [1]: [x]",
                                         "Environment the process sees:",
                                         "Past SetupChildContext and execvp block.  An error occurred.  "
                                         "Return value is: [11] and sysErr is: [2]",
                                     }));
  // Checked apart from the child's lines, because parent and child write at the same time once the
  // child exists. The order is fixed within each process, not between the two.
  EXPECT_EQ("",
            MissingInOrder(messages, {
                                         "> entering: [WaitForExecOutcome()]",
                                         "> entering: [unix_getStartProcessTimeout()]",
                                         "Setting process creation timeout to: [120] seconds.",
                                         "< exiting: [WaitForExecOutcome()]",
                                         "WaitForExecOutcome completed.  Return value was: [11] and sysErr "
                                         "was: [2]",
                                         "> entering: [FreeCmdLine()]",
                                         "< exiting: [unix_CreateProcess()]",
                                         "Result from spawn was: [11].",
                                         "< exiting: [unix_spawnProcess()]",
                                     }));
}

TEST(AttachedStartTrace, ChildReportsItsOwnIdAfterTheReset) {
  pid_t child = 0;
  const std::string trace = TraceOf([&] {
    Launch launch;
    launch.executable = "/nonexistent/tool";
    const Started started = Start(launch);
    // The captured output is the way the pid gets out of the traced body; it is read back from the
    // text below.
    printf("child was %d\n", started.pid);
  });
  const auto at = trace.rfind("child was ");
  // Has to stop the test when the marker is absent: at would be npos, and at + 10 would wrap
  // around to 9 and read some unrelated part of the trace.
  ASSERT_NE(std::string::npos, at) << trace;
  // "child was " has 10 characters, and stoi stops at the line end behind the number.
  child = std::stoi(trace.substr(at + 10));
  const Names messages = TraceMessages(trace);
  EXPECT_TRUE(
      Contains(messages, "Process ID being reset for Linux after FORK.  Pid is: " + std::to_string(child)))
      << trace;
}

// The user is looked up before the child exists, yet the message has to appear inside the child's
// preparation, between its entry line and the report of the error. The final [3] and [0] are the
// status for an unknown user and a sysErr without an errno.
TEST(AttachedStartTrace, ALookupThatFailedInTheParentIsTracedAtTheChildsStep) {
  const Names messages = TraceMessages(TraceOf([] {
    Launch launch;
    launch.userName = "spawn-test-no-such-user";
    Start(launch);
  }));
  EXPECT_EQ("",
            MissingInOrder(messages,
                           {"> entering: [SetupChildContext()]",
                            "Trying to set configure process OS group assignment as primary group of user: "
                            "[spawn-test-no-such-user]",
                            "Failed user lookup of userid: [spawn-test-no-such-user]",
                            "Past SetupChildContext and execvp block.  An error occurred.  Return value is: "
                            "[3] and sysErr is: [0]"}));
  // The early returns of the child's preparation write no exit line.
  EXPECT_FALSE(Contains(messages, "< exiting: [SetupChildContext()]"));
}

TEST(AttachedStartTrace, EnvironmentListingShowsTheMergedEntries) {
  // The way the start makes its child stays as the run chose it.
  const char* launchWay = getenv("__JNI_PROCESS_LAUNCH");
  // Copied into a string because clearenv below may invalidate what getenv returned. Afterwards
  // the pointer serves only as a test for null.
  const std::string way = launchWay != nullptr ? launchWay : "";
  const Names messages = TraceMessages(TraceOf([&] {
    // Starts from an empty environment, so that the entries and their positions in the listing are
    // known exactly.
    clearenv();
    setenv("__JNI_PROCESS_DEBUG", "", 1);
    setenv("A", "1", 1);
    if (launchWay != nullptr) setenv("__JNI_PROCESS_LAUNCH", way.c_str(), 1);
    Launch launch;
    launch.executable = "/nonexistent/tool";
    // One entry of each effect: "B=2" is added at the end, and the bare "A" removes the A=1 set
    // above.
    launch.envp = Names{"B=2", "A"};
    Start(launch);
  }));
  Names expected = {"About to Exec process -- envp != NULL",
                    "Environment the process sees:", "Environment entry [0]: [__JNI_PROCESS_DEBUG=]"};
  if (launchWay != nullptr) expected.push_back("Environment entry [1]: [__JNI_PROCESS_LAUNCH=" + way + "]");
  // The first two expected lines are no entries, so size() - 2, taken before the push, is the next
  // index: 3 - 2 = 1 without the launch variable, 4 - 2 = 2 with it.
  expected.push_back("Environment entry [" + std::to_string(expected.size() - 2) + "]: [B=2]");
  EXPECT_EQ("", MissingInOrder(messages, expected));
  for (const std::string& m : messages) EXPECT_EQ(std::string::npos, m.find("[A=1]")) << m;
}

// --- Detached starts ---------------------------------------------------------
//
// Each test runs below a subreaper of its own: the grandchild, once its
// parent (the intermediate child) has exited, belongs to that subreaper, which
// reaps it and reports how it ended. PID 1 does not reap orphans here.

int HowOrphanEnded(const SubreaperRun& run, pid_t pid) {
  for (const auto& [orphan, how] : run.orphans) {
    if (orphan == pid) return how;
  }
  // No such orphan was reaped. The value cannot be mistaken for an expected ending, which is 255
  // or 128 plus a signal number here.
  return -1;
}

// The body reports "<pid>\n" then the failed checks.
pid_t ReportedPid(const std::string& result) { return static_cast<pid_t>(atoi(result.c_str())); }

// Cuts off the pid line: "4711\nstatus" gives "status", and "4711\n" gives the empty string of a
// good run. A text without a line end is returned whole, so an unexpected result shows up as a
// failure and is not swallowed.
std::string Failures(const std::string& result) {
  const auto line = result.find('\n');
  return line == std::string::npos ? result : result.substr(line + 1);
}

// The checks that need the living grandchild happen inside the body, and how it ended is checked
// outside, since only the subreaper can learn that.
TEST(DetachedStart, GrandchildRunsTheProgramAndIsNoChildOfTheCaller) {
  SKIP_UNDER_EMULATION(kEmulatorHasNoSubreaper);
  TempDir dir;
  const SubreaperRun run = UnderSubreaper([&] {
    Checks check;
    Launch launch = Sleeper();
    launch.detached = true;
    launch.workingDirectory = dir.path();
    launch.umask = 077;
    const Started started = Start(launch);
    check.Eq(PROC_SUCCESS, started.status, "status");
    check.Eq(0, started.sysErr, "sysErr");
    check.Eq(1, started.state, "state");
    // The /proc entries describe the program only after a successful start; otherwise the failed
    // status above is report enough.
    if (started.status == PROC_SUCCESS) {
      // The intermediate child has been reaped and the grandchild is not
      // ours: this process has no children at all.
      check.True(HasNoChildren(), "the caller has children left");
      check.Eq(getppid(), StatField(started.pid, kStatPpid), "parent of the grandchild (the subreaper)");
      check.Eq(dir.path(), Link("/proc/" + std::to_string(started.pid) + "/cwd"), "cwd");
      check.Eq(std::string("0077"), StatusField(started.pid, "Umask"), "umask");
      // A group numbered like the process itself: the grandchild leads a group of its own and is
      // not in the caller's.
      check.Eq(started.pid, StatField(started.pid, kStatPgrp), "process group");
      check.True(SettledDescriptors(started.pid) == std::set<int>{0, 1, 2},
                 "descriptors besides 0, 1, 2 open");
      // No wait follows: the grandchild is no child of this process, so waitpid would fail. The
      // subreaper collects it, and the ending is checked below.
      kill(started.pid, SIGKILL);
    }
    return std::to_string(started.pid) + "\n" + check.failures();
  });
  EXPECT_EQ("", Failures(run.result));
  const pid_t grandchild = ReportedPid(run.result);
  ASSERT_GT(grandchild, 0);
  // An ending by signal is reported as 128 plus its number, here 128 + 9 = 137.
  EXPECT_EQ(128 + SIGKILL, HowOrphanEnded(run, grandchild));
}

TEST(DetachedStart, MissingExecutableIsReportedAndTheGrandchildEndsByItself) {
  SKIP_UNDER_EMULATION(kEmulatorHasNoSubreaper);
  const SubreaperRun run = UnderSubreaper([&] {
    Checks check;
    Launch launch;
    launch.executable = "/nonexistent/tool";
    launch.detached = true;
    const Started started = Start(launch);
    check.Eq(PROC_INVALID_EXECUTABLE, started.status, "status");
    check.Eq(ENOENT, started.sysErr, "sysErr");
    check.Eq(0, started.state, "state");
    check.True(HasNoChildren(), "the caller has children left");
    // The pid is handed out for a failed start as well, so that the ending of this very grandchild
    // can be looked up.
    return std::to_string(started.pid) + "\n" + check.failures();
  });
  EXPECT_EQ("", Failures(run.result));
  const pid_t grandchild = ReportedPid(run.result);
  ASSERT_GT(grandchild, 0);
  // An exit code of its own and not 137: the grandchild left after the failed exec without being
  // killed by the caller.
  EXPECT_EQ(255, HowOrphanEnded(run, grandchild));
}

TEST(DetachedStart, GrandchildBlockedInItsPreparationTimesOutAndIsKilled) {
  SKIP_UNDER_EMULATION(kEmulatorHasNoSubreaper);
  TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
  const SubreaperRun run = UnderSubreaper([&] {
    Checks check;
    // Set directly and never restored, because the body runs in a forked process and the value
    // dies with it.
    __start_timeout_second_ms = 5;  // 600 ms
    Launch launch;
    launch.detached = true;
    launch.stdHandleFiles = Redirects{fifo};
    const Started started = Start(launch);
    check.Eq(PROC_CREATE_TIMEOUT, started.status, "status");
    check.Eq(ETIMEDOUT, started.sysErr, "sysErr");
    check.Eq(0, started.state, "state");
    return std::to_string(started.pid) + "\n" + check.failures();
  });
  EXPECT_EQ("", Failures(run.result));
  const pid_t grandchild = ReportedPid(run.result);
  ASSERT_GT(grandchild, 0);
  // 137 and not 255 shows that the caller killed the grandchild, although it is not its parent and
  // cannot reap it.
  EXPECT_EQ(128 + SIGKILL, HowOrphanEnded(run, grandchild));
}

// The lines about the result of the preparation and of the wait belong to attached starts only.
// The orphans are not looked at here, which is why this test runs under emulation too.
TEST(DetachedStart, TraceHasNoPastSetupChildContextLines) {
  const SubreaperRun run = UnderSubreaper([&] {
    const std::string trace = TraceOf([] {
      Launch launch;
      launch.executable = "/nonexistent/tool";
      launch.detached = true;
      const Started started = Start(launch);
      fflush(stdout);
      // The leading line break puts the marker on a line of its own, whatever the trace ended
      // with.
      printf("\n@@%d\n", started.pid);
    });
    const Names messages = TraceMessages(trace);
    const auto at = trace.rfind("@@");
    // Returned as the body's result, this text makes the comparison with "" at the end fail and
    // shows the trace.
    if (at == std::string::npos) return "no result in: " + trace;
    const std::string grandchild = std::to_string(atoi(trace.c_str() + at + 2));
    Checks check;
    check.Eq(
        std::string(""),
        MissingInOrder(messages, {"> entering: [unix_spawnProcess()]", "Calling unix_CreateDetachedProcess.",
                                  "> entering: [unix_CreateDetachedProcess()]",
                                  "> entering: [GenerateCmdLine()]", "> entering: [InitializePipe()]"}),
        "parent");
    // The grandchild's lines are matched as a sequence of their own, since the parent goes on
    // writing meanwhile. Its pid ties the reset message to the process that the record names.
    check.Eq(
        std::string(""),
        MissingInOrder(messages, {"Process ID being reset for Linux after FORK.  Pid is: " + grandchild,
                                  "> entering: [SetupChildContext()]", "< exiting: [SetupChildContext()]",
                                  "About to Exec process -- envp == NULL",
                                  "New process will be created from executable: [/nonexistent/tool]"}),
        "grandchild");
    check.Eq(
        std::string(""),
        MissingInOrder(messages, {"> entering: [WaitForExecOutcome()]", "< exiting: [WaitForExecOutcome()]",
                                  "> entering: [FreeCmdLine()]", "< exiting: [unix_CreateDetachedProcess()]",
                                  "Result from spawn was: [11]."}),
        "parent after the wait");
    // Absence cannot be shown by an ordered match, so each message is searched for the two texts
    // that AttachedStartTrace requires.
    for (const auto& m : messages) {
      check.True(m.find("Past SetupChildContext") == std::string::npos, "unexpected line: " + m);
      check.True(m.find("WaitForExecOutcome completed") == std::string::npos, "unexpected line: " + m);
    }
    return check.failures();
  });
  EXPECT_EQ("", run.result);
}

}  // namespace
