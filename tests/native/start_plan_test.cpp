// The plan of a start: the argument vector, the environment and the PATH
// search the child gets.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <thread>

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

// --- Failed attached starts ---------------------------------------------------

// Every failure that a test can provoke: the status, the sysErr, no state,
// and no child left behind (killed and reaped).
}  // namespace
