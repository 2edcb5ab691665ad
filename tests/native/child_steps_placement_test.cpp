// The child's placement of descriptors and its new session, run as a child
// runs them (a forked process that calls the steps and execs /bin/sleep),
// and observed from outside: /proc/<pid>/fd of the program, its session, and
// the exec-outcome report of a step that failed.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <map>
#include <variant>

#include "child/child_steps.h"
#include "unix_process_test_support.h"

namespace {

using namespace spawn_test;

constexpr int kFiles = 4;

// Files f0 to f3 of a directory of their own, open in the test process
// (close-on-exec, at whatever numbers they got).
struct Files {
  TempDir dir;
  std::array<int, kFiles> fds{};
  Files() {
    for (int i = 0; i < kFiles; ++i) {
      fds[i] = open((dir / ("f" + std::to_string(i))).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    }
  }
  ~Files() {
    for (const int fd : fds) close(fd);
  }
  Files(const Files&) = delete;
  Files& operator=(const Files&) = delete;
  std::string Path(int i) const { return dir / ("f" + std::to_string(i)); }
};

// In the child, before the steps: file `file` at descriptor `at`.
struct Arranged {
  int at;
  int file;
};

struct Steps {
  std::vector<Arranged> arrange;
  std::vector<PlacedDescriptor> placed;
  bool stdinDevNull = false;  // a redirect array without files: standard input is /dev/null
  bool newSession = false;
  bool leadGroupFirst = false;  // the child leads a process group before its steps
  rlim_t openFilesLimit = 0;    // 0: unchanged
  int writeEndAt = -1;          // the exec-outcome write end moved to this number first
  std::string executable = "/bin/sleep";
};

struct StepsRun {
  int32_t status = -1;
  int32_t sysErr = -1;
  pid_t pid = -1;
};

// Forks a child that arranges its descriptors, lets go of all others as
// every child does, and runs the steps; returns once the exec outcome is
// known. A child that exec'd sleeps until the test kills it.
StepsRun RunSteps(const Steps& steps, const Files& files) {
  int outcome[2];
  if (pipe2(outcome, O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    // Clear of every number a case uses too, so that arranging cannot
    // overwrite the child's only way to report.
    int writeEnd = fcntl(outcome[1], F_DUPFD_CLOEXEC, 950);
    // From copies clear of every number a case uses, so that arranging one
    // file cannot overwrite another.
    std::array<int, kFiles> high{};
    for (int i = 0; i < kFiles; ++i) high[i] = fcntl(files.fds[i], F_DUPFD_CLOEXEC, 900);
    for (const Arranged& a : steps.arrange) dup2(high[a.file], a.at);
    for (const PlacedDescriptor& p : steps.placed) {
      if (p.source >= 0) fcntl(p.source, F_SETFD, FD_CLOEXEC);  // as the parent's pipes are
    }
    if (steps.writeEndAt != -1) {
      dup2(writeEnd, steps.writeEndAt);
      writeEnd = steps.writeEndAt;
    }
    if (steps.leadGroupFirst) setpgid(0, 0);
    if (steps.openFilesLimit != 0) {
      rlimit limit{};
      getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = steps.openFilesLimit;
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    writeEnd = ChildKeepOnlyOwnDescriptors(writeEnd, {}, steps.placed);
    static char* redirects[] = {nullptr, nullptr, nullptr, nullptr};
    static char name[] = "sleep";
    static char seconds[] = "60";
    char* cmdLine[] = {name, seconds, nullptr};
    char* candidates[] = {const_cast<char*>(steps.executable.c_str()), nullptr};
    char* scriptArgv[] = {nullptr, nullptr, seconds, nullptr};
    ChildPlan plan;
    plan.priority = getpriority(PRIO_PROCESS, 0) + 20;
    plan.umask = 022;
    plan.processGroup = getpgrp();
    plan.stdHandleFiles = steps.stdinDevNull ? redirects : nullptr;
    plan.executable = steps.executable.c_str();
    plan.cmdLine = cmdLine;
    plan.candidates = candidates;
    plan.scriptArgv = scriptArgv;
    plan.additions.descriptors = steps.placed;
    plan.additions.newSession = steps.newSession;
    RunChildSteps(plan, writeEnd, true, ChildTrace{}, nullptr);
  }
  close(outcome[1]);
  StepsRun run;
  run.pid = pid;
  run.sysErr = 0;
  run.status = ReadExecOutcome(outcome[0], &run.sysErr);
  close(outcome[0]);
  if (run.status != PROC_SUCCESS) WaitExit(pid);
  return run;
}

// The program's descriptors once the loader's transient ones are gone
// (those from 3 up that are not `expected`).
std::set<int> DescriptorsOf(pid_t pid, const std::set<int>& expected) {
  std::set<int> fds = OpenDescriptors(pid);
  for (int i = 0; i < 300 && fds != expected; ++i) {
    usleep(10000);
    fds = OpenDescriptors(pid);
  }
  return fds;
}

// What a descriptor of the program is expected to be: file fN, or a path.
using Is = std::variant<int, std::string>;

struct PlacementCase {
  const char* name;
  Steps steps;
  std::map<int, Is> expected;  // besides 0 to 2, nothing else may be open
};

std::ostream& operator<<(std::ostream& out, const PlacementCase& c) { return out << c.name; }

class PlacementTest : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(PlacementTest, ProgramHasExactlyTheseDescriptors) {
  const PlacementCase& c = GetParam();
  Files files;
  const StepsRun run = RunSteps(c.steps, files);
  ASSERT_EQ(PROC_SUCCESS, run.status) << "sysErr " << run.sysErr;
  std::set<int> expected{0, 1, 2};
  for (const auto& [fd, is] : c.expected) expected.insert(fd);
  EXPECT_EQ(expected, DescriptorsOf(run.pid, expected));
  for (const auto& [fd, is] : c.expected) {
    const std::string want =
        std::holds_alternative<int>(is) ? files.Path(std::get<int>(is)) : std::get<std::string>(is);
    EXPECT_EQ(want, Link("/proc/" + std::to_string(run.pid) + "/fd/" + std::to_string(fd)))
        << "descriptor " << fd;
  }
  KillAndWait(run.pid);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlacementTest,
    ::testing::Values(
        PlacementCase{"ExtraDescriptorsAt3And7And1000",
                      {.arrange = {{20, 0}, {21, 1}, {22, 2}}, .placed = {{3, 20}, {7, 21}, {1000, 22}}},
                      {{3, 0}, {7, 1}, {1000, 2}}},
        PlacementCase{
            "Swap3And7", {.arrange = {{3, 0}, {7, 1}}, .placed = {{3, 7}, {7, 3}}}, {{3, 1}, {7, 0}}},
        PlacementCase{"SwapOutputAndError",
                      {.arrange = {{1, 0}, {2, 1}}, .placed = {{1, 2}, {2, 1}}},
                      {{1, 1}, {2, 0}}},
        PlacementCase{"Chain", {.arrange = {{4, 0}, {5, 1}}, .placed = {{3, 4}, {4, 5}}}, {{3, 0}, {4, 1}}},
        PlacementCase{
            "CloseOnExecDescriptorOnItsOwnNumber", {.arrange = {{9, 0}}, .placed = {{9, 9}}}, {{9, 0}}},
        PlacementCase{"ErrorOntoOutput",
                      {.arrange = {{30, 0}}, .placed = {{1, 30}, {2, ChildsOwn(1)}}},
                      {{1, 0}, {2, 0}}},
        PlacementCase{"ServersInputAtAnotherNumberBesideDevNull",
                      {.arrange = {{0, 0}}, .placed = {{5, 0}}, .stdinDevNull = true},
                      {{0, std::string("/dev/null")}, {5, 0}}},
        PlacementCase{"OutcomePipeOnATargetMovesAside",
                      {.arrange = {{20, 0}}, .placed = {{7, 20}}, .writeEndAt = 7},
                      {{7, 0}}}),
    [](const auto& test) { return std::string(test.param.name); });

struct FailureCase {
  const char* name;
  Steps steps;
  int32_t status;
  int32_t sysErr;
};

std::ostream& operator<<(std::ostream& out, const FailureCase& c) { return out << c.name; }

class StepFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(StepFailureTest, IsReportedWithTheStatusOfTheStep) {
  const FailureCase& c = GetParam();
  Files files;
  const StepsRun run = RunSteps(c.steps, files);
  EXPECT_EQ(c.status, run.status);
  EXPECT_EQ(c.sysErr, run.sysErr);
  if (run.status == PROC_SUCCESS) KillAndWait(run.pid);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StepFailureTest,
    ::testing::Values(
        FailureCase{"TargetAboveTheOpenFilesLimit",
                    {.arrange = {{20, 0}}, .placed = {{1000, 20}}, .openFilesLimit = 64},
                    PROC_INVALID_FILE,
                    EBADF},
        FailureCase{"SourceNotOpen", {.arrange = {}, .placed = {{5, 50}}}, PROC_INVALID_FILE, EBADF},
        FailureCase{
            "NewSessionOfAGroupLeader",
            {.arrange = {}, .placed = {}, .stdinDevNull = false, .newSession = true, .leadGroupFirst = true},
            PROC_INVALID_PROCESS_GROUP,
            EPERM},
        // The report reaches the parent although its pipe sat where a
        // descriptor was to go.
        FailureCase{
            "ExecFailureWithTheOutcomePipeOnATarget",
            {.arrange = {{20, 0}}, .placed = {{7, 20}}, .writeEndAt = 7, .executable = "/no/such/program"},
            PROC_INVALID_EXECUTABLE,
            ENOENT}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(NewSession, ChildLeadsASessionAndAGroupOfItsOwn) {
  Files files;
  const StepsRun run =
      RunSteps(Steps{.arrange = {}, .placed = {}, .stdinDevNull = false, .newSession = true}, files);
  ASSERT_EQ(PROC_SUCCESS, run.status) << "sysErr " << run.sysErr;
  EXPECT_EQ(run.pid, getsid(run.pid));
  EXPECT_EQ(run.pid, getpgid(run.pid));
  KillAndWait(run.pid);
}

}  // namespace
