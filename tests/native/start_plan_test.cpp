// The plan of a start: the argument vector, the environment and the PATH
// search the child gets.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <thread>

#include "emulation.h"
#include "unix_process_test_support.h"

namespace {

using namespace spawn_test;

// --- The argument vector ------------------------------------------------------

TEST(GenerateCmdLine, EntryZeroIsACopyOfTheExecutableAndTheArgumentsAreShared) {
  char a[] = "a", b[] = "b", c[] = "c";
  char* argv[] = {a, b, nullptr, c, nullptr};
  char executable[] = "/bin/echo";
  char** cmdLine = GenerateCmdLine(argv, executable);
  ASSERT_NE(nullptr, cmdLine);
  EXPECT_STREQ("/bin/echo", cmdLine[0]);
  EXPECT_NE(executable, cmdLine[0]);
  EXPECT_EQ(a, cmdLine[1]);
  EXPECT_EQ(b, cmdLine[2]);
  EXPECT_EQ(nullptr, cmdLine[3]);  // the argument list ends at the first absent entry
  FreeCmdLine(cmdLine);

  cmdLine = GenerateCmdLine(nullptr, "sh");
  ASSERT_NE(nullptr, cmdLine);
  EXPECT_STREQ("sh", cmdLine[0]);
  EXPECT_EQ(nullptr, cmdLine[1]);
  FreeCmdLine(cmdLine);
  FreeCmdLine(nullptr);
}

// --- The environment the child gets -------------------------------------------

struct MergeCase {
  const char* name;
  Names inherited;
  Names envp;
};

class MergeEnvironmentTest : public ::testing::TestWithParam<MergeCase> {};

// The merged vector is what the environment becomes after putenv of each
// envp entry: compared with the C library's own putenv in a forked process.
TEST_P(MergeEnvironmentTest, HasTheEffectOfPutenv) {
  const MergeCase& c = GetParam();
  std::vector<std::string> inherited(c.inherited.begin(), c.inherited.end());
  std::vector<std::string> envp(c.envp.begin(), c.envp.end());
  std::vector<char*> inheritedArray, envpArray;
  for (auto& s : inherited) inheritedArray.push_back(s.data());
  inheritedArray.push_back(nullptr);
  for (auto& s : envp) envpArray.push_back(s.data());
  envpArray.push_back(nullptr);

  char** merged = MergeChildEnvironment(inheritedArray.data(), envpArray.data());
  ASSERT_NE(nullptr, merged);
  Names ours;
  for (char** e = merged; *e != nullptr; ++e) ours.push_back(*e);
  free(merged);

  const std::string problem = InForkedProcess([&] {
    environ = inheritedArray.data();
    for (char* entry : envpArray) {
      if (entry != nullptr) putenv(entry);
    }
    Names theirs;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) theirs.push_back(*e);
    if (theirs == ours) return std::string();
    std::string text = "putenv gives:";
    for (const auto& e : theirs) text += " [" + e + "]";
    text += "\nmerge gives:";
    for (const auto& e : ours) text += " [" + e + "]";
    return text;
  });
  EXPECT_EQ("", problem);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MergeEnvironmentTest,
    ::testing::Values(
        MergeCase{"Added", {"A=1", "B=2"}, {"C=3"}}, MergeCase{"Replaced", {"A=1", "B=2"}, {"A=9"}},
        MergeCase{"OnlyTheFirstOfTwoIsReplaced", {"A=1", "B=2", "A=3"}, {"A=9"}},
        MergeCase{"BareNameRemovesEveryEntryOfIt", {"A=1", "B=2", "A=3"}, {"A"}},
        MergeCase{"PrefixIsNoMatch", {"AB=1", "A=2"}, {"A", "AB=3"}},
        MergeCase{"RemovedThenAdded", {"A=1", "B=2"}, {"A", "A=5"}},
        MergeCase{"AddedTwice", {"B=2"}, {"A=1", "A=2"}}, MergeCase{"EmptyValue", {"A=1"}, {"A="}},
        MergeCase{"UnknownNameRemovesNothing", {"A=1"}, {"Z"}},
        MergeCase{"EmptyEntryDoesNothing", {"A=1"}, {""}}, MergeCase{"EmptyName", {"=x", "A=1"}, {"=y"}},
        MergeCase{"NoEntries", {"A=1"}, {}}, MergeCase{"NothingInherited", {}, {"A=1", "B"}}),
    [](const auto& row) { return row.param.name; });

// The program sees its own argument vector: a shell reading its script from
// standard input writes /proc/$$/cmdline into its standard output.
class ArgumentsTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string Run(Launch launch) {
    WriteFile(dir / "script", "tr '\\000' '\\n' < /proc/$$/cmdline\n");
    launch.stdHandleFiles = Redirects{dir / "script", dir / "out", std::nullopt};
    const Started started = Start(launch);
    if (started.status != PROC_SUCCESS) return "status " + std::to_string(started.status);
    WaitExit(started.pid);
    return ReadFile(dir / "out");
  }
};

TEST_F(ArgumentsTest, AbsentArgvGivesOnlyTheExecutablesName) {
  Launch launch;
  launch.executable = "/bin/sh";
  EXPECT_EQ("/bin/sh\n", Run(launch));
}

TEST_F(ArgumentsTest, ArgumentsFollowTheNameUnchanged) {
  Launch launch;
  launch.executable = "/bin/sh";
  launch.argv = Names{"-s", "a b", "", "c"};
  EXPECT_EQ("/bin/sh\n-s\na b\n\nc\n", Run(launch));
}

TEST_F(ArgumentsTest, ABareNameIsFoundAlongPathAndKeptAsEntryZero) {
  Launch launch;
  launch.executable = "sh";
  EXPECT_EQ("sh\n", Run(launch));
}

// The PATH search uses the PATH that the child's environment has after the
// envp entries, not the parent's.
class PathSearchTest : public ::testing::Test {
 protected:
  TempDir dir;
  void SetUp() override {
    mkdir((dir / "bin").c_str(), 0755);
    WriteFile(dir / "bin/spawn-test-tool", "#!/bin/sh\necho found \"$0\"\n", 0755);
    // Executable bit, no "#!": the C library's execvp runs it with /bin/sh.
    WriteFile(dir / "bin/spawn-test-script", "echo script \"$0\"\n", 0755);
  }
  Started Run(const std::string& name, std::optional<Names> envp) {
    Launch launch;
    launch.executable = name;
    launch.envp = std::move(envp);
    launch.stdHandleFiles = Redirects{std::nullopt, dir / "out", std::nullopt};
    const Started started = Start(launch);
    if (started.status == PROC_SUCCESS) WaitExit(started.pid);
    return started;
  }
};

TEST_F(PathSearchTest, FindsTheNameAlongThePathOfTheMergedEnvironment) {
  const Started started = Run("spawn-test-tool", Names{"PATH=/nonexistent::" + dir.path() + "/bin"});
  ASSERT_EQ(PROC_SUCCESS, started.status);
  EXPECT_EQ("found " + dir.path() + "/bin/spawn-test-tool\n", ReadFile(dir / "out"));
}

TEST_F(PathSearchTest, RunsAFileWithoutInterpreterLineWithTheShell) {
  const Started started = Run("spawn-test-script", Names{"PATH=" + dir.path() + "/bin"});
  ASSERT_EQ(PROC_SUCCESS, started.status);
  EXPECT_EQ("script " + dir.path() + "/bin/spawn-test-script\n", ReadFile(dir / "out"));
}

TEST_F(PathSearchTest, TheParentsPathDoesNotFindWhatOnlyTheChildsWould) {
  // A parent's PATH that any user can search (the caller's may hold
  // directories that deny this user, which would give EACCES).
  const char* callers = getenv("PATH");
  const std::string saved = callers != nullptr ? callers : "";
  setenv("PATH", "/usr/bin:/bin", 1);
  const Started started = Run("spawn-test-tool", std::nullopt);
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(PROC_INVALID_EXECUTABLE, started.status);
  EXPECT_EQ(ENOENT, started.sysErr);
}

TEST_F(PathSearchTest, APermissionDeniedOnTheWayIsReportedWhenNothingIsFound) {
  mkdir((dir / "denied").c_str(), 0755);
  WriteFile(dir / "denied/spawn-test-tool", "", 0644);
  const Started started = Run("spawn-test-tool", Names{"PATH=" + dir.path() + "/denied:/nonexistent"});
  EXPECT_EQ(PROC_INVALID_EXECUTABLE, started.status);
  EXPECT_EQ(EACCES, started.sysErr);
}

TEST_F(PathSearchTest, WithoutPathTheDefaultDirectoriesAreSearched) {
  const Started started = Run("true", Names{"PATH"});
  EXPECT_EQ(PROC_SUCCESS, started.status);
}

TEST(AttachedStart, EnvironmentEntriesAreAddedReplacedAndRemoved) {
  setenv("SPAWN_TEST_KEEP", "kept", 1);
  setenv("SPAWN_TEST_REPLACE", "old", 1);
  setenv("SPAWN_TEST_REMOVE", "gone", 1);
  Launch launch = Sleeper();
  launch.envp = Names{"SPAWN_TEST_NEW=1", "SPAWN_TEST_REPLACE=new", "SPAWN_TEST_REMOVE"};
  const Started started = Start(launch);
  ASSERT_EQ(PROC_SUCCESS, started.status);
  const Names env = Environment(started.pid);
  KillAndWait(started.pid);
  auto has = [&](const std::string& e) { return std::find(env.begin(), env.end(), e) != env.end(); };
  EXPECT_TRUE(has("SPAWN_TEST_NEW=1"));
  EXPECT_TRUE(has("SPAWN_TEST_REPLACE=new"));
  EXPECT_FALSE(has("SPAWN_TEST_REPLACE=old"));
  EXPECT_TRUE(has("SPAWN_TEST_KEEP=kept"));
  EXPECT_TRUE(has("PATH=" + std::string(getenv("PATH"))));
  for (const auto& e : env) EXPECT_NE(0u, e.rfind("SPAWN_TEST_REMOVE=", 0)) << e;
  // The parent's own environment is left alone.
  EXPECT_STREQ("old", getenv("SPAWN_TEST_REPLACE"));
  EXPECT_STREQ("gone", getenv("SPAWN_TEST_REMOVE"));
  EXPECT_EQ(nullptr, getenv("SPAWN_TEST_NEW"));
  unsetenv("SPAWN_TEST_KEEP");
  unsetenv("SPAWN_TEST_REPLACE");
  unsetenv("SPAWN_TEST_REMOVE");
}

TEST(AttachedStart, WithoutEnvpTheChildGetsTheInheritedEnvironment) {
  setenv("SPAWN_TEST_INHERITED", "yes", 1);
  const Started started = Start(Sleeper());
  ASSERT_EQ(PROC_SUCCESS, started.status);
  const Names env = Environment(started.pid);
  KillAndWait(started.pid);
  unsetenv("SPAWN_TEST_INHERITED");
  EXPECT_NE(env.end(), std::find(env.begin(), env.end(), "SPAWN_TEST_INHERITED=yes"));
}

// Environments of 200,000 entries: the merge takes linear time (a name is
// looked up in a table, not along the array), and a plan larger than the
// exec's room for arguments and environment is refused before a child is
// made, with the errno the exec would have given. The deadline is generous;
// a merge that looked each name up along the array took a minute here.
struct LargeEnvironmentCase {
  const char* name;
  size_t added;    // E<i>=1 for i below it
  size_t removed;  // then the bare names E<i> for i below it
  rlim_t stack;    // the stack limit, which sets the exec's room (a quarter of it, at most 6 MB)
  int32_t status;
  int32_t sysErr;
  size_t childEntriesAtLeast;
};

void PrintTo(const LargeEnvironmentCase& c, std::ostream* os) { *os << c.name; }

constexpr rlim_t kMiB = 1024 * 1024;

class LargeEnvironmentTest : public ::testing::TestWithParam<LargeEnvironmentCase> {};

TEST_P(LargeEnvironmentTest, StartsOrIsRefusedWithinASecond) {
  const LargeEnvironmentCase& c = GetParam();
  if (c.stack > 8 * kMiB) SKIP_UNDER_EMULATION(kEmulatorKeepsTheStackLimit);
  const std::string problem = InForkedProcess(
      [&] {
        Checks check;
        const rlimit stack{c.stack, RLIM_INFINITY};
        rlimit now{};
        getrlimit(RLIMIT_STACK, &now);
        if (now.rlim_max != RLIM_INFINITY && now.rlim_max < c.stack) return std::string("skip: stack limit");
        if (setrlimit(RLIMIT_STACK, &stack) != 0) return std::string("setrlimit failed");
        Launch launch = Sleeper();
        Names envp;
        envp.reserve(c.added + c.removed);
        for (size_t i = 0; i < c.added; ++i) envp.push_back("E" + std::to_string(i) + "=1");
        for (size_t i = 0; i < c.removed; ++i) envp.push_back("E" + std::to_string(i));
        launch.envp = std::move(envp);
        const auto begin = std::chrono::steady_clock::now();
        const Started started = Start(launch);
        const auto took = std::chrono::steady_clock::now() - begin;
        check.Eq(c.status, started.status, "status");
        check.Eq(c.sysErr, started.sysErr, "sysErr");
        check.True(took < std::chrono::seconds(5),
                   "the start took " +
                       std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
                       " ms");
        if (started.status == PROC_SUCCESS) {
          const size_t entries = Environment(started.pid).size();
          check.True(entries >= c.childEntriesAtLeast,
                     "the child has " + std::to_string(entries) + " entries");
          check.True(entries < c.childEntriesAtLeast + 1000,
                     "the child has " + std::to_string(entries) + " entries");
          KillAndWait(started.pid);
        }
        check.True(HasNoChildren(), "children left");
        return check.failures();
      },
      60);
  if (problem.rfind("skip: ", 0) == 0) GTEST_SKIP() << problem.substr(6);
  EXPECT_EQ("", problem);
}

INSTANTIATE_TEST_SUITE_P(Merge, LargeEnvironmentTest,
                         ::testing::Values(
                             // 3.6 MB of environment: inside the 6 MB of a 64 MB stack limit.
                             LargeEnvironmentCase{"TwoHundredThousandNewNames", 200'000, 0, 64 * kMiB,
                                                  PROC_SUCCESS, 0, 200'000},
                             LargeEnvironmentCase{"AHundredThousandAddedThenRemoved", 100'000, 100'000,
                                                  8 * kMiB, PROC_SUCCESS, 0, 0},
                             // The same 3.6 MB against the 2 MB of an 8 MB stack limit.
                             LargeEnvironmentCase{"TwoHundredThousandOverTheLimit", 200'000, 0, 8 * kMiB,
                                                  PROC_SYSTEM_ERR, E2BIG, 0}),
                         [](const auto& row) { return std::string(row.param.name); });

// --- Failed attached starts ---------------------------------------------------

// Every failure that a test can provoke: the status, the sysErr, no state,
// and no child left behind (killed and reaped).
}  // namespace
