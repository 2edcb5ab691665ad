// Detached starts. Each test runs below a subreaper of its own: the
// grandchild, once its parent (the intermediate child) has exited, belongs to
// that subreaper, which reaps it and reports how it ended. PID 1 does not
// reap orphans here.
#include <gtest/gtest.h>

#include "emulation.h"
#include "unix_process_test_support.h"

namespace {

using namespace spawn_test;

// Gives -1 when `pid` is not among the orphans the subreaper reaped. That can equal neither 255
// nor 128 + SIGKILL, so a grandchild that was never reaped fails the comparison in the tests.
int HowOrphanEnded(const SubreaperRun& run, pid_t pid) {
  for (const auto& [orphan, how] : run.orphans) {
    if (orphan == pid) return how;
  }
  return -1;
}

// The body reports "<pid>\n" then the failed checks.
pid_t ReportedPid(const std::string& result) { return static_cast<pid_t>(atoi(result.c_str())); }

// Drops the pid line: "4711\n" gives an empty string, which means that every check passed. A
// result without a newline comes back whole, so a body that reported something else shows up as a
// failure.
std::string Failures(const std::string& result) {
  const auto line = result.find('\n');
  return line == std::string::npos ? result : result.substr(line + 1);
}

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
    // After a failed start there is no running program whose /proc entries could be read, so these
    // checks would only add noise.
    if (started.status == PROC_SUCCESS) {
      // The intermediate child has been reaped and the grandchild is not
      // ours: this process has no children at all.
      check.True(HasNoChildren(), "the caller has children left");
      // This process was started below the subreaper, so getppid() names it; the grandchild must
      // have been handed to that same process.
      check.Eq(getppid(), StatField(started.pid, kStatPpid), "parent of the grandchild (the subreaper)");
      check.Eq(dir.path(), Link("/proc/" + std::to_string(started.pid) + "/cwd"), "cwd");
      check.Eq(std::string("0077"), StatusField(started.pid, "Umask"), "umask");
      check.Eq(started.pid, StatField(started.pid, kStatPgrp), "process group");
      // Compares the whole set: a descriptor left over from the start fails it, and so does a
      // missing standard one.
      check.True(SettledDescriptors(started.pid) == std::set<int>{0, 1, 2},
                 "descriptors besides 0, 1, 2 open");
      // The sleeper has to be ended for the subreaper to reap it. Waiting for it here would fail,
      // as it is not a child of this process.
      kill(started.pid, SIGKILL);
    }
    return std::to_string(started.pid) + "\n" + check.failures();
  });
  EXPECT_EQ("", Failures(run.result));
  const pid_t grandchild = ReportedPid(run.result);
  // atoi() gives 0 for text that does not begin with a number, so the test stops here instead of
  // looking up a pid that was never reported.
  ASSERT_GT(grandchild, 0);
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
    // The record carries the grandchild's pid even though the start failed; without it the orphan
    // could not be looked up below.
    return std::to_string(started.pid) + "\n" + check.failures();
  });
  EXPECT_EQ("", Failures(run.result));
  const pid_t grandchild = ReportedPid(run.result);
  ASSERT_GT(grandchild, 0);
  // An exit status keeps only its low eight bits, so an exit with -1 arrives as 255. A kill would
  // have shown as 128 plus the signal.
  EXPECT_EQ(255, HowOrphanEnded(run, grandchild));
}

TEST(DetachedStart, GrandchildBlockedInItsPreparationTimesOutAndIsKilled) {
  SKIP_UNDER_EMULATION(kEmulatorHasNoSubreaper);
  TempDir dir;
  const std::string fifo = dir / "fifo";
  // Opening a FIFO for reading blocks until a writer opens it, and no one does here, so the
  // grandchild hangs while setting up its standard input.
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
  const SubreaperRun run = UnderSubreaper([&] {
    Checks check;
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
  // The test sends no signal itself, so 128 + 9 = 137 shows that the start killed the blocked
  // grandchild.
  EXPECT_EQ(128 + SIGKILL, HowOrphanEnded(run, grandchild));
}

TEST(DetachedStart, TraceHasNoPastSetupChildContextLines) {
  const SubreaperRun run = UnderSubreaper([&] {
    const std::string trace = TraceOf([] {
      Launch launch;
      launch.executable = "/nonexistent/tool";
      launch.detached = true;
      const Started started = Start(launch);
      fflush(stdout);
      // The pid travels inside the captured output. The leading newline puts the marker on a line
      // of its own, and the search for the last "@@" skips any earlier one in the trace.
      printf("\n@@%d\n", started.pid);
    });
    const Names messages = TraceMessages(trace);
    const auto at = trace.rfind("@@");
    if (at == std::string::npos) return "no result in: " + trace;
    const std::string grandchild = std::to_string(atoi(trace.c_str() + at + 2));
    Checks check;
    // Parent and grandchild write at the same time, so their lines may interleave. Order is
    // therefore checked in separate lists, each holding the lines of one process; an empty string
    // means none is missing.
    check.Eq(
        std::string(""),
        MissingInOrder(messages, {"> entering: [unix_spawnProcess()]", "Calling unix_CreateDetachedProcess.",
                                  "> entering: [unix_CreateDetachedProcess()]",
                                  "> entering: [GenerateCmdLine()]", "> entering: [InitializePipe()]"}),
        "parent");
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
    for (const auto& m : messages) {
      check.True(m.find("Past SetupChildContext") == std::string::npos, "unexpected line: " + m);
      check.True(m.find("WaitForExecOutcome completed") == std::string::npos, "unexpected line: " + m);
    }
    return check.failures();
  });
  EXPECT_EQ("", run.result);
}

}  // namespace
