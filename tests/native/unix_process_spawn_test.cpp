// Attached starts: the exec-outcome message and its wait, the start time-out,
// the argument vector, the environment and PATH search the child gets, the
// failures a start reports, and the trace a start writes.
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

// --- The exec-outcome message -------------------------------------------------

struct MessageCase {
  const char* name;
  std::vector<unsigned char> bytes;  // what arrives before end of file
  int32_t status;
  int32_t sysErr;
};

// Lays the values out as the pipe carries them, four bytes each in the byte order of the machine.
std::vector<unsigned char> Bytes(std::initializer_list<int32_t> values) {
  std::vector<unsigned char> out;
  for (int32_t v : values) {
    const auto* p = reinterpret_cast<const unsigned char*>(&v);
    out.insert(out.end(), p, p + sizeof v);
  }
  return out;
}

class ExecOutcomeMessageTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(ExecOutcomeMessageTest, ReaderTellsWhatArrived) {
  const MessageCase& c = GetParam();
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  // At most eight bytes are written, which fit in the pipe's buffer, so the write cannot block
  // although nobody reads yet.
  ASSERT_EQ(static_cast<ssize_t>(c.bytes.size()), write(fds[1], c.bytes.data(), c.bytes.size()));
  // The reader recognises a short message by the end of file, which comes only once no write end
  // is open.
  close(fds[1]);
  int32_t sysErr = 0;
  EXPECT_EQ(c.status, ReadExecOutcome(fds[0], &sysErr));
  EXPECT_EQ(c.sysErr, sysErr);
  close(fds[0]);
}

// The errno comes first and the status second. An empty pipe means success; anything between one
// and seven bytes is a system error. In "SixBytes" the first four bytes give 13 on a little-endian
// machine, and the two left over are too few for a status, so 13 is reported with PROC_SYSTEM_ERR.
INSTANTIATE_TEST_SUITE_P(Edges, ExecOutcomeMessageTest,
                         ::testing::Values(MessageCase{"Nothing", {}, PROC_SUCCESS, 0},
                                           MessageCase{"SysErrOnly", Bytes({ENOENT}), PROC_SYSTEM_ERR,
                                                       ENOENT},
                                           MessageCase{"Whole", Bytes({ENOENT, PROC_INVALID_EXECUTABLE}),
                                                       PROC_INVALID_EXECUTABLE, ENOENT},
                                           // fewer than 4 bytes carry no errno: sysErr says 0
                                           MessageCase{"TwoBytes", {1, 0}, PROC_SYSTEM_ERR, 0},
                                           MessageCase{"SixBytes", {13, 0, 0, 0, 6, 0}, PROC_SYSTEM_ERR, 13}),
                         [](const auto& row) { return row.param.name; });

// Guards the order of the two fields: a swap on one side only would exchange EACCES and the status
// here.
TEST(ExecOutcomeMessage, WriterAndReaderAgree) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  WriteExecOutcome(fds[1], EACCES, PROC_INVALID_DIRECTORY);
  close(fds[1]);
  int32_t sysErr = 0;
  EXPECT_EQ(PROC_INVALID_DIRECTORY, ReadExecOutcome(fds[0], &sysErr));
  EXPECT_EQ(EACCES, sysErr);
  close(fds[0]);
}

// A read error must not be mistaken for the empty message, which would report a failed start as a
// success.
TEST(ExecOutcomeMessage, AFailedReadIsASystemError) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  int32_t sysErr = 0;
  EXPECT_EQ(PROC_SYSTEM_ERR, ReadExecOutcome(fds[1], &sysErr));  // the write end cannot be read
  EXPECT_EQ(EBADF, sysErr);
  close(fds[0]);
  close(fds[1]);
}

// --- The start time-out -------------------------------------------------------

struct TimeoutCase {
  const char* value;  // null: the variable is not set
  int64_t seconds;
};

class StartTimeoutTest : public ::testing::TestWithParam<TimeoutCase> {
 protected:
  // The variable belongs to the whole process, so a value left behind would change the time-out of
  // later tests in the same run.
  void TearDown() override { unsetenv("__JNI_PROCESS_CREATE_TIMEOUT"); }
};

TEST_P(StartTimeoutTest, MinutesFromTheVariableWith120SecondsAsFloor) {
  if (GetParam().value == nullptr) {
    unsetenv("__JNI_PROCESS_CREATE_TIMEOUT");
  } else {
    setenv("__JNI_PROCESS_CREATE_TIMEOUT", GetParam().value, 1);
  }
  EXPECT_EQ(GetParam().seconds, unix_getStartProcessTimeout())
      << (GetParam().value ? GetParam().value : "unset");
}

// One to five digits are taken as minutes: "3" gives 3 * 60 = 180 and "99999" gives 5999940, while
// "1" gives 60 and is raised to 120. Six characters are refused even when the number is small, so
// "000005" falls back to 120 rather than giving 300. A sign, a blank, a letter or a point has the
// same result.
INSTANTIATE_TEST_SUITE_P(Values, StartTimeoutTest,
                         ::testing::Values(TimeoutCase{nullptr, 120}, TimeoutCase{"", 120},
                                           TimeoutCase{"0", 120}, TimeoutCase{"1", 120},
                                           TimeoutCase{"2", 120}, TimeoutCase{"00002", 120},
                                           TimeoutCase{"3", 180}, TimeoutCase{"00005", 300},
                                           TimeoutCase{"99999", 5999940}, TimeoutCase{"000005", 120},
                                           TimeoutCase{"123456", 120}, TimeoutCase{"+3", 120},
                                           TimeoutCase{"-3", 120}, TimeoutCase{"3a", 120},
                                           TimeoutCase{" 3", 120}, TimeoutCase{"3.5", 120}));

// --- Waiting for the outcome --------------------------------------------------

// Shortens one second of the start time-out for the duration of a test.
class ShortTimeout {
 public:
  // Sets how many milliseconds the wait counts as one second, so the number of seconds computed
  // from the variable stays as it is.
  explicit ShortTimeout(int64_t ms) { __start_timeout_second_ms = ms; }
  // Runs on an early return from a failed ASSERT as well, so the short second cannot leak into the
  // next test.
  ~ShortTimeout() { __start_timeout_second_ms = 1000; }
  // A copy would restore the full second when it is destroyed, while the first object is still in
  // use.
  ShortTimeout(const ShortTimeout&) = delete;
  ShortTimeout& operator=(const ShortTimeout&) = delete;
};

TEST(WaitForExecOutcome, TimesOutWhenTheWriterStaysSilentAndClosesBothEnds) {
  const ShortTimeout shortTimeout(2);  // 120 s of time-out last 240 ms
  int32_t fds[2];
  int32_t sysErr = 0;
  ASSERT_EQ(PROC_SUCCESS, InitializePipe(fds, &sysErr));
  // End of file with no message counts as success, so the time-out can only be reached while some
  // write end stays open.
  const int writer = dup(fds[1]);  // somebody else still holds the write end
  // Saved beforehand, so that the checks below do not depend on what the call leaves in the array.
  const int32_t readEnd = fds[0], writeEnd = fds[1];
  EXPECT_EQ(PROC_CREATE_TIMEOUT, WaitForExecOutcome(fds, &sysErr));
  EXPECT_EQ(ETIMEDOUT, sysErr);
  // F_GETFD fails with -1 on a descriptor that is no longer open, which shows that the wait closed
  // it even though it timed out.
  EXPECT_EQ(-1, fcntl(readEnd, F_GETFD));
  EXPECT_EQ(-1, fcntl(writeEnd, F_GETFD));
  close(writer);
}

// The flag is what makes success visible: a successful exec closes the child's write end, and the
// parent reads end of file. If the new program inherited that end, the parent would wait until the
// time-out.
TEST(WaitForExecOutcome, BothEndsAreCloseOnExec) {
  int32_t fds[2];
  int32_t sysErr = 0;
  ASSERT_EQ(PROC_SUCCESS, InitializePipe(fds, &sysErr));
  EXPECT_EQ(FD_CLOEXEC, fcntl(fds[0], F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(FD_CLOEXEC, fcntl(fds[1], F_GETFD) & FD_CLOEXEC);
  close(fds[0]);
  close(fds[1]);
}

// A handler that does nothing still interrupts a blocking call, whereas a signal set to SIG_IGN
// would not.
void Ignore(int) {}

// Signals that interrupt the wait neither end it early nor stretch it: the
// wait goes on with the time that remains.
TEST(WaitForExecOutcome, InterruptedWaitGoesOnWithTheRemainingTime) {
  struct sigaction action {};
  action.sa_handler = Ignore;  // no SA_RESTART: every signal interrupts the wait
  struct sigaction old {};
  sigaction(SIGUSR1, &action, &old);
  const ShortTimeout shortTimeout(5);  // 600 ms
  int32_t fds[2];
  int32_t sysErr = 0;
  ASSERT_EQ(PROC_SUCCESS, InitializePipe(fds, &sysErr));
  const int writer = dup(fds[1]);
  // Taken on the thread that will wait, so that the signals go to it and not to some other thread
  // of the process.
  const pthread_t waiter = pthread_self();
  std::atomic<bool> done{false};
  std::thread interrupter([&] {
    // The signals stop after 5 s, so a wait that began afresh after each one would still end, at
    // about 5.6 s, and fail the upper bound instead of hanging the run.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done && std::chrono::steady_clock::now() < until) {
      pthread_kill(waiter, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  const int32_t status = WaitForExecOutcome(fds, &sysErr);
  const auto waited = std::chrono::steady_clock::now() - start;
  // Ends the loop before the join, which would otherwise last until the 5 s are over.
  done = true;
  // Has to come before the old action is restored: a SIGUSR1 that arrives under the default action
  // ends the process.
  interrupter.join();
  close(writer);
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(PROC_CREATE_TIMEOUT, status);
  EXPECT_EQ(ETIMEDOUT, sysErr);
  // The lower bound is the whole time-out, 120 * 5 ms, so a wait cut short by a signal fails here.
  EXPECT_GE(waited, std::chrono::milliseconds(600));
  // Restarting the whole time-out after each of some 30 signals would take
  // far longer than 5 s.
  EXPECT_LT(waited, std::chrono::seconds(5));
}

// 99999 minutes in milliseconds do not fit in an int; the wait must still
// take the message that arrives.
TEST(WaitForExecOutcome, LongestTimeoutStillWaitsForTheMessage) {
  // 5999940 s are 5999940000 ms, well above the INT_MAX of 2147483647.
  setenv("__JNI_PROCESS_CREATE_TIMEOUT", "99999", 1);
  int32_t fds[2];
  int32_t sysErr = 0;
  ASSERT_EQ(PROC_SUCCESS, InitializePipe(fds, &sysErr));
  // The thread writes through its own duplicate, because the wait closes both descriptors in the
  // array.
  const int writer = dup(fds[1]);
  std::thread child([&] {
    // The delay lets the wait begin first, so the message has to arrive during a wait with the
    // long time-out instead of being there already.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    WriteExecOutcome(writer, EPERM, PROC_INVALID_USERNAME);
    close(writer);
  });
  EXPECT_EQ(PROC_INVALID_USERNAME, WaitForExecOutcome(fds, &sysErr));
  EXPECT_EQ(EPERM, sysErr);
  child.join();
  unsetenv("__JNI_PROCESS_CREATE_TIMEOUT");
}

// --- Priority increment -------------------------------------------------------

struct IncrementCase {
  // The increment is priority - 20 - current, so a priority of 0 to 39 stands for a nice value of
  // -20 to 19. Priority 20 with a current nice value of 5 gives -5.
  int64_t priority;
  int32_t current;
  int32_t increment;
};

class NiceIncrementTest : public ::testing::TestWithParam<IncrementCase> {};

TEST_P(NiceIncrementTest, WrapsIn32Bits) {
  EXPECT_EQ(GetParam().increment, ChildNiceIncrement(GetParam().priority, GetParam().current));
}

// The edge rows wrap instead of saturating: INT_MAX with -21 is INT_MAX - 20 + 21, one past the
// top, and becomes INT_MIN. INT_MIN with 0 goes 20 below the bottom and comes out at INT_MAX - 19.
// The last row loses its upper half and behaves like priority 20.
INSTANTIATE_TEST_SUITE_P(
    Priorities, NiceIncrementTest,
    ::testing::Values(IncrementCase{20, 0, 0}, IncrementCase{0, 0, -20}, IncrementCase{39, 0, 19},
                      IncrementCase{20, 5, -5}, IncrementCase{0, -20, 0},
                      IncrementCase{INT_MAX, 0, INT_MAX - 20}, IncrementCase{INT_MAX, -20, INT_MAX},
                      IncrementCase{INT_MAX, -21, INT_MIN}, IncrementCase{INT_MIN, 0, INT_MAX - 19},
                      IncrementCase{INT_MIN + 20, 0, INT_MIN}, IncrementCase{-1, 19, -40},
                      // only the low 32 bits of the priority count
                      IncrementCase{(int64_t{1} << 32) + 20, 0, 0}));

// --- The argument vector ------------------------------------------------------

TEST(GenerateCmdLine, EntryZeroIsACopyOfTheExecutableAndTheArgumentsAreShared) {
  char a[] = "a", b[] = "b", c[] = "c";
  // The entry after the first null must not turn up in the result.
  char* argv[] = {a, b, nullptr, c, nullptr};
  char executable[] = "/bin/echo";
  char** cmdLine = GenerateCmdLine(argv, executable);
  ASSERT_NE(nullptr, cmdLine);
  EXPECT_STREQ("/bin/echo", cmdLine[0]);
  // Comparing addresses tells a copy from a shared string: entry zero must differ from the
  // caller's buffer, while the entries after it must be the very pointers passed in.
  EXPECT_NE(executable, cmdLine[0]);
  EXPECT_EQ(a, cmdLine[1]);
  EXPECT_EQ(b, cmdLine[2]);
  EXPECT_EQ(nullptr, cmdLine[3]);  // the argument list ends at the first absent entry
  // The arguments are arrays on the stack, so this may release only the vector and the copy in
  // entry zero.
  FreeCmdLine(cmdLine);

  // A null argument list is valid and gives a vector of the name and the closing null.
  cmdLine = GenerateCmdLine(nullptr, "sh");
  ASSERT_NE(nullptr, cmdLine);
  EXPECT_STREQ("sh", cmdLine[0]);
  EXPECT_EQ(nullptr, cmdLine[1]);
  FreeCmdLine(cmdLine);
  // Null is accepted, so a caller can clean up without checking whether a vector was made.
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
  // The vectors own writable copies, because both functions take char* arrays; they have to
  // outlive the merged vector and the forked process that uses the same pointers.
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
  // The entries are copied out before the vector is freed; a single free releases it, so they are
  // not released one by one.
  for (char** e = merged; *e != nullptr; ++e) ours.push_back(*e);
  free(merged);

  // Replacing environ and calling putenv would spoil the environment of the test program, so it
  // happens in a process of its own, which hands back an empty text when both sides agree.
  const std::string problem = InForkedProcess([&] {
    environ = inheritedArray.data();
    for (char* entry : envpArray) {
      if (entry != nullptr) putenv(entry);
    }
    Names theirs;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) theirs.push_back(*e);
    // Compares the lists entry by entry, so the order has to match putenv's as well as the
    // content.
    if (theirs == ours) return std::string();
    std::string text = "putenv gives:";
    for (const auto& e : theirs) text += " [" + e + "]";
    text += "\nmerge gives:";
    for (const auto& e : ours) text += " [" + e + "]";
    return text;
  });
  EXPECT_EQ("", problem);
}

// Setting a name and removing it treat duplicates differently. From A=1, B=2, A=3 the entry "A=9"
// leaves A=9, B=2, A=3, whereas a bare "A" leaves only B=2. Entries apply in order, so "A"
// followed by "A=5" moves the variable to the end. In "PrefixIsNoMatch" the bare "A" removes A=2
// and leaves AB alone, which "AB=3" then replaces.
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

// --- Successful attached starts -----------------------------------------------

TEST(AttachedStart, StartsAChildAndReportsSuccessAtTheExec) {
  Launch launch = Sleeper();
  const Started started = Start(launch);
  ASSERT_EQ(PROC_SUCCESS, started.status);
  EXPECT_EQ(0, started.sysErr);
  EXPECT_EQ(1, started.state);
  ASSERT_GT(started.pid, 0);
  // Reported as soon as the exec replaced the child, not when it ends.
  EXPECT_EQ(0, waitpid(started.pid, nullptr, WNOHANG));
  // The started process must be a direct child of the caller, as waitpid can reap nothing else.
  EXPECT_EQ(getpid(), StatField(started.pid, kStatPpid));
  // Leaves no child behind, since later tests check that this process has none at all.
  KillAndWait(started.pid);
}

TEST(AttachedStart, ARecordThatWasSpawnedAlreadyStartsNothing) {
  ProcessRecord* record = unix_AllocateProcessRecord();
  char executable[] = "/bin/true";
  record->executable = executable;
  // A pid text that is already filled in is what marks the record as spawned.
  strcpy(record->pid, "4711");
  // A value no step would set by chance: finding 99 afterwards shows that sysErr was not written,
  // not even with 0.
  int32_t sysErr = 99;
  for (const int32_t detached : {0, 1}) {
    EXPECT_EQ(PROC_SUCCESS, unix_spawnProcess(record, detached, &sysErr));
    EXPECT_EQ(99, sysErr);
    EXPECT_STREQ("4711", record->pid);
  }
  EXPECT_TRUE(HasNoChildren());
  free(record);
}

// The program sees its own argument vector: a shell reading its script from
// standard input writes /proc/$$/cmdline into its standard output.
class ArgumentsTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string Run(Launch launch) {
    // The kernel separates the entries in cmdline with NUL bytes; turned into line ends, they give
    // one entry per line, and an empty argument shows as an empty line.
    WriteFile(dir / "script", "tr '\\000' '\\n' < /proc/$$/cmdline\n");
    launch.stdHandleFiles = Redirects{dir / "script", dir / "out", std::nullopt};
    const Started started = Start(launch);
    // Returned in place of the output, so a failed start shows its status in the comparison of the
    // calling test.
    if (started.status != PROC_SUCCESS) return "status " + std::to_string(started.status);
    // The output file is complete only after the shell has ended.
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
  // With -s the shell goes on reading its script from standard input; without it, "a b" would be
  // taken as the name of a script file.
  launch.argv = Names{"-s", "a b", "", "c"};
  EXPECT_EQ("/bin/sh\n-s\na b\n\nc\n", Run(launch));
}

TEST_F(ArgumentsTest, ABareNameIsFoundAlongPathAndKeptAsEntryZero) {
  Launch launch;
  launch.executable = "sh";
  // The search decides which file runs, but the program still sees the name as the caller wrote
  // it, not the path that was found.
  EXPECT_EQ("sh\n", Run(launch));
}

// The PATH search uses the PATH that the child's environment has after the
// envp entries, not the parent's.
class PathSearchTest : public ::testing::Test {
 protected:
  TempDir dir;
  void SetUp() override {
    mkdir((dir / "bin").c_str(), 0755);
    // The tool prints the path it was run by, which tells the tests where the search found it.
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
    // Waits only after a success, for the sake of the output file; a failed start has already
    // reaped its child.
    if (started.status == PROC_SUCCESS) WaitExit(started.pid);
    return started;
  }
};

TEST_F(PathSearchTest, FindsTheNameAlongThePathOfTheMergedEnvironment) {
  // The search has to get past a directory that does not exist and an empty element, which stands
  // for the current directory, before it reaches the third.
  const Started started = Run("spawn-test-tool", Names{"PATH=/nonexistent::" + dir.path() + "/bin"});
  ASSERT_EQ(PROC_SUCCESS, started.status);
  EXPECT_EQ("found " + dir.path() + "/bin/spawn-test-tool\n", ReadFile(dir / "out"));
}

TEST_F(PathSearchTest, RunsAFileWithoutInterpreterLineWithTheShell) {
  // The exec of such a file fails with ENOEXEC, so this passes only if the start copies the C
  // library's fallback to the shell, with the found path as the script.
  const Started started = Run("spawn-test-script", Names{"PATH=" + dir.path() + "/bin"});
  ASSERT_EQ(PROC_SUCCESS, started.status);
  EXPECT_EQ("script " + dir.path() + "/bin/spawn-test-script\n", ReadFile(dir / "out"));
}

TEST_F(PathSearchTest, TheParentsPathDoesNotFindWhatOnlyTheChildsWould) {
  // A parent's PATH that any user can search (the caller's may hold
  // directories that deny this user, which would give EACCES).
  const char* callers = getenv("PATH");
  // Copied into a string, because setenv may invalidate the pointer that getenv returned.
  const std::string saved = callers != nullptr ? callers : "";
  setenv("PATH", "/usr/bin:/bin", 1);
  // No envp is passed, so the child searches the PATH just set, which lacks the directory of the
  // tool.
  const Started started = Run("spawn-test-tool", std::nullopt);
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(PROC_INVALID_EXECUTABLE, started.status);
  EXPECT_EQ(ENOENT, started.sysErr);
}

TEST_F(PathSearchTest, APermissionDeniedOnTheWayIsReportedWhenNothingIsFound) {
  mkdir((dir / "denied").c_str(), 0755);
  // Mode 0644 has no execute bit for anyone, so the exec is refused even when root runs the tests.
  WriteFile(dir / "denied/spawn-test-tool", "", 0644);
  // The search goes on after the refusal, and the last directory gives ENOENT; the earlier EACCES
  // must still be the error reported, as it says more about the cause.
  const Started started = Run("spawn-test-tool", Names{"PATH=" + dir.path() + "/denied:/nonexistent"});
  EXPECT_EQ(PROC_INVALID_EXECUTABLE, started.status);
  EXPECT_EQ(EACCES, started.sysErr);
}

TEST_F(PathSearchTest, WithoutPathTheDefaultDirectoriesAreSearched) {
  // The bare name removes PATH from the child's environment, so the search has to use its built-in
  // default.
  const Started started = Run("true", Names{"PATH"});
  EXPECT_EQ(PROC_SUCCESS, started.status);
}

TEST(AttachedStart, EnvironmentEntriesAreAddedReplacedAndRemoved) {
  setenv("SPAWN_TEST_KEEP", "kept", 1);
  setenv("SPAWN_TEST_REPLACE", "old", 1);
  setenv("SPAWN_TEST_REMOVE", "gone", 1);
  Launch launch = Sleeper();
  // Covers the three forms an entry can take: a new name, a new value for an inherited name, and a
  // bare name that removes one.
  launch.envp = Names{"SPAWN_TEST_NEW=1", "SPAWN_TEST_REPLACE=new", "SPAWN_TEST_REMOVE"};
  const Started started = Start(launch);
  ASSERT_EQ(PROC_SUCCESS, started.status);
  // Read while the child is still alive, as its environment is gone once it has been reaped.
  const Names env = Environment(started.pid);
  KillAndWait(started.pid);
  auto has = [&](const std::string& e) { return std::find(env.begin(), env.end(), e) != env.end(); };
  EXPECT_TRUE(has("SPAWN_TEST_NEW=1"));
  EXPECT_TRUE(has("SPAWN_TEST_REPLACE=new"));
  EXPECT_FALSE(has("SPAWN_TEST_REPLACE=old"));
  EXPECT_TRUE(has("SPAWN_TEST_KEEP=kept"));
  EXPECT_TRUE(has("PATH=" + std::string(getenv("PATH"))));
  // A search backwards from position 0 matches only at the start of the entry, so the variable is
  // missed under no value.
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
struct FailureCase {
  const char* name;
  // Changes a default launch into the failing one; the directory passed in already holds a file
  // that is not executable and an empty "sub".
  std::function<void(Launch&, const TempDir&)> shape;
  int32_t status;
  int32_t sysErr;
};

class StartFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(StartFailureTest, IsReportedAndLeavesNoChild) {
  const FailureCase& c = GetParam();
  TempDir dir;
  WriteFile(dir / "not-executable", "#!/bin/sh\n", 0644);
  mkdir((dir / "sub").c_str(), 0755);
  Launch launch;
  // Run after the directory has been filled, because the rows build their paths from it.
  c.shape(launch, dir);
  const Started started = Start(launch);
  EXPECT_EQ(c.status, started.status);
  EXPECT_EQ(c.sysErr, started.sysErr);
  EXPECT_EQ(0, started.state);
  // The pid is reported even on failure, because these errors come to light after the child was
  // made; it is also what the next check needs.
  EXPECT_GT(started.pid, 0);
  EXPECT_TRUE(IsGone(started.pid));
  // Catches what the check of one pid would miss, such as a second process or a child that ended
  // but was not reaped.
  EXPECT_TRUE(HasNoChildren());
}

// Stretches a path to an exact length without changing what it names, since "/." stays in the same
// directory. Long("sub", 8) grows over 5 and 7 to the 9 characters of "sub/././." and is cut to
// "sub/././".
std::string Long(const std::string& start, size_t length) {
  std::string name = start;
  while (name.size() < length) name += "/.";
  if (name.size() > length) name.resize(length);  // ends in "/" at worst
  return name;
}

// The status names the step that failed and sysErr its errno. A user or group that is merely
// unknown sets no errno and so reports 0. Process group -1 is invalid in itself and gives EINVAL,
// while INT_MAX is a valid number with no such group in the session and gives EPERM.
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
                      // The group step has to succeed here, so that the failure reported can only
                      // be that of the user.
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
                      // Opening for output creates a missing file but no missing directory, so the
                      // directory has to be absent for ENOENT.
                      l.stdHandleFiles = Redirects{std::nullopt, d / "missing/out"};
                    },
                    PROC_INVALID_FILE, ENOENT},
        FailureCase{"ErrorInMissingDirectory",
                    [](Launch& l, const TempDir& d) {
                      l.stdHandleFiles = Redirects{std::nullopt, std::nullopt, "!" + (d / "missing/err")};
                    },
                    PROC_INVALID_FILE, ENOENT},
        FailureCase{"EmptyOutputNameIsTheDirectory",
                    [](Launch& l, const TempDir& d) {
                      // An empty name joined to the working directory names that directory itself,
                      // and opening a directory for writing fails with EISDIR.
                      l.workingDirectory = d.path();
                      l.stdHandleFiles = Redirects{std::nullopt, ""};
                    },
                    PROC_SYSTEM_ERR, EISDIR},
        FailureCase{"LoneMarkerIsTheDirectory",
                    [](Launch& l, const TempDir& d) {
                      l.workingDirectory = d.path();
                      // Once the marker is taken off, an empty name is left, which ends as in the
                      // row before.
                      l.stdHandleFiles = Redirects{std::nullopt, "!"};
                    },
                    PROC_SYSTEM_ERR, EISDIR},
        // 4096 characters pass the check; the system itself takes 4095 at most
        FailureCase{"AbsoluteName4096",
                    [](Launch& l, const TempDir& d) {
                      // The open itself fails here, hence the general PROC_SYSTEM_ERR; one
                      // character more is stopped by the length check and reported as
                      // PROC_INVALID_FILE. As sysErr is the same for both, only the status tells
                      // them apart.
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
              l.workingDirectory = d.path() + "/";
              // The directory, one separator and the name add up to 4097: a directory of 20
              // characters takes a name of 4076. The separator is counted although the directory
              // already ends in a slash. The directory must be set first, because its size is read
              // here.
              l.stdHandleFiles = Redirects{std::nullopt, Long("sub", 4097 - 1 - l.workingDirectory->size())};
            },
            PROC_INVALID_FILE, ENAMETOOLONG}),
    [](const auto& row) { return row.param.name; });

// The child stops before its exec with the write end of the outcome pipe still open, so the parent
// gets neither a message nor an end of file, and only the time-out gets it out of the wait.
TEST(AttachedStart, AChildBlockedInItsPreparationTimesOutAndIsKilled) {
  TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
  const ShortTimeout shortTimeout(5);  // 600 ms
  Launch launch;
  launch.stdHandleFiles = Redirects{fifo};  // the open waits for a writer that never comes
  const Started started = Start(launch);
  EXPECT_EQ(PROC_CREATE_TIMEOUT, started.status);
  EXPECT_EQ(ETIMEDOUT, started.sysErr);
  EXPECT_EQ(0, started.state);
  EXPECT_TRUE(IsGone(started.pid));
  EXPECT_TRUE(HasNoChildren());
}

// --- The trace of a start -----------------------------------------------------

TEST(AttachedStartTrace, FailedExecIsTracedByChildAndParentInOrder) {
  const Names messages = TraceMessages(TraceOf([] {
    Launch launch;
    launch.executable = "/nonexistent/tool";
    // Shows up in the trace as argument [1], because entry zero is the executable.
    launch.argv = Names{"x"};
    Start(launch);
  }));
  // An empty result means that every message was found in the given order; other lines may stand
  // between them. This list follows the start up to the child and then the child's own steps.
  // Return value 11 is PROC_INVALID_EXECUTABLE and sysErr 2 is ENOENT.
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
  // Checked apart from the child's messages, because parent and child write at the same time after
  // the fork and their lines may interleave differently in each run.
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
    // Printed after the trace, so that the id reaches the test inside the same captured text.
    printf("child was %d\n", started.pid);
  });
  // Searched from the end, since the line is the last one written.
  const auto at = trace.rfind("child was ");
  ASSERT_NE(std::string::npos, at) << trace;
  // "child was " has 10 characters, so the number begins there, and stoi stops at the line end.
  child = std::stoi(trace.substr(at + 10));
  const Names messages = TraceMessages(trace);
  EXPECT_TRUE(
      Contains(messages, "Process ID being reset for Linux after FORK.  Pid is: " + std::to_string(child)))
      << trace;
}

TEST(AttachedStartTrace, ALookupThatFailedInTheParentIsTracedAtTheChildsStep) {
  const Names messages = TraceMessages(TraceOf([] {
    Launch launch;
    launch.userName = "spawn-test-no-such-user";
    Start(launch);
  }));
  // The child carries on to the step that would use the user, writes the failure there and reports
  // status 3, PROC_INVALID_USERNAME, with sysErr 0, so the trace reads in the order of the
  // preparation.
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
  // Copied now, because clearenv below may invalidate the pointer from getenv.
  const std::string way = launchWay != nullptr ? launchWay : "";
  const Names messages = TraceMessages(TraceOf([&] {
    // Starts from an empty environment, so that the index of each listed entry is known in
    // advance.
    clearenv();
    // Put back at once, as the trace depends on it; coming first, it is also entry [0] of the
    // listing.
    setenv("__JNI_PROCESS_DEBUG", "", 1);
    setenv("A", "1", 1);
    if (launchWay != nullptr) setenv("__JNI_PROCESS_LAUNCH", way.c_str(), 1);
    Launch launch;
    launch.executable = "/nonexistent/tool";
    // "B=2" is appended after the inherited entries, and the bare "A" removes the A=1 set above.
    launch.envp = Names{"B=2", "A"};
    Start(launch);
  }));
  Names expected = {"About to Exec process -- envp != NULL",
                    "Environment the process sees:", "Environment entry [0]: [__JNI_PROCESS_DEBUG=]"};
  if (launchWay != nullptr) expected.push_back("Environment entry [1]: [__JNI_PROCESS_LAUNCH=" + way + "]");
  // Two of the lines collected so far are no entries that move the index: with three lines the new
  // entry is [1], and with the launch variable listed as well it is [2].
  expected.push_back("Environment entry [" + std::to_string(expected.size() - 2) + "]: [B=2]");
  EXPECT_EQ("", MissingInOrder(messages, expected));
  // Looks at every message and not only at the listing, so the removed entry may not appear under
  // any index.
  for (const std::string& m : messages) EXPECT_EQ(std::string::npos, m.find("[A=1]")) << m;
}

}  // namespace
