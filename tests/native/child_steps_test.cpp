// What the child gets before its program runs: identity (as root and as a
// parent that is not root), priority, file-creation mask, process group and
// standard streams, each observed through /proc and the redirect files.
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include "privilege.h"
#include "unix_process_test_support.h"

namespace {

using namespace spawn_test;

// The expected trace texts below spell these ids out as [65534] and [1], so the tests need a
// system whose nobody, nogroup and daemon have these numbers.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
constexpr uid_t kDaemon = 1;
constexpr gid_t kDaemonGroup = 1;

// A start made in a forked process, after `prepare` ran there, with the
// debug trace on. `observe` looks at a started child before it is killed.
struct Outcome {
  // Stays -1 when no report could be parsed, which is why most tests look at problem before they
  // look at the status.
  int32_t status = -1;
  int32_t sysErr = -1;
  // What observe returned; empty when the start failed, because observe is then not called.
  std::string observed;
  Names trace;
  // Empty when the report was readable. Otherwise it holds the reason prepare failed, or the whole
  // output if the marker was never printed.
  std::string problem;
};

// The trace and the result share one output. The forked process prints its result last, behind the
// marker "\n@@", and this function splits the text there: "\n@@0 0\nUid ..." gives status 0, errno
// 0 and the observed text.
Outcome StartIn(const std::function<bool()>& prepare, const Launch& launch,
                const std::function<std::string(pid_t)>& observe) {
  Outcome outcome;
  std::string result;
  const std::string trace = TraceOf([&] {
    std::string text;
    if (!prepare()) {
      // This text does not begin with a number, so parsing it as a status fails below and it
      // reaches the caller as the problem.
      text = "prepare failed: " + std::string(strerror(errno));
    } else {
      const Started started = Start(launch);
      text = std::to_string(started.status) + " " + std::to_string(started.sysErr) + "\n";
      if (started.status == PROC_SUCCESS) {
        text += observe(started.pid);
        // Not when observe has reaped it already: its id may be taken again.
        if (waitpid(started.pid, nullptr, WNOHANG) == 0) KillAndWait(started.pid);
      }
    }
    fflush(stdout);
    // The marker brings its own newline, so it is found even when the trace does not end with one.
    printf("\n@@%s", text.c_str());
  });
  // Searches from the end, since the report is printed after the trace.
  const auto at = trace.rfind("\n@@");
  if (at == std::string::npos) {
    outcome.problem = trace;
    return outcome;
  }
  // Skips the three characters of the marker.
  std::istringstream in(trace.substr(at + 3));
  if (!(in >> outcome.status >> outcome.sysErr)) outcome.problem = trace.substr(at + 3);
  // Takes the newline after the two numbers, which would otherwise become the first character of
  // observed.
  in.get();
  // The text holds no null character, so this reads everything that is left, including further
  // newlines.
  std::getline(in, outcome.observed, '\0');
  outcome.trace = TraceMessages(trace.substr(0, at));
  return outcome;
}

// Uid and Gid each list four ids: real, effective, saved and file system. Comparing the whole
// fields catches a child that changed only some of them and could switch back.
std::string Identity(pid_t pid) {
  return "Uid " + StatusField(pid, "Uid") + " | Gid " + StatusField(pid, "Gid") + " | Groups " +
         StatusField(pid, "Groups");
}

// Builds the tab-separated form /proc uses when all four ids are equal: 1 gives "1\t1\t1\t1".
std::string Ids(unsigned id) {
  const std::string s = std::to_string(id);
  return s + "\t" + s + "\t" + s + "\t" + s;
}

// Must keep the same layout as Identity, because the two are compared as whole strings.
std::string IdentityText(uid_t uid, gid_t gid, const std::string& groups) {
  return "Uid " + Ids(uid) + " | Gid " + Ids(gid) + " | Groups " + groups;
}

// --- Identity, root parent ----------------------------------------------------

struct RootIdentityCase {
  const char* name;
  std::optional<std::string> group;
  std::optional<std::string> user;
  const char* disableForceGroup;  // value of __JNI_PROCESS_DISABLE_FORCEGROUP, null: not defined
  std::string identity;           // of the started child
  Names trace;                    // lines the child writes, in this order
};

// The skip belongs in SetUp: gtest then does not run the test body at all.
class RootIdentityTest : public ::testing::TestWithParam<RootIdentityCase> {
 protected:
  void SetUp() override { SKIP_UNLESS_ROOT("a root parent"); }
};

// The parent belongs to supplementary groups daemon and nogroup, so that it
// shows whether the child keeps or loses them.
TEST_P(RootIdentityTest, ChildRunsAsAsked) {
  const RootIdentityCase& c = GetParam();
  Launch launch = Sleeper();
  launch.groupName = c.group;
  launch.userName = c.user;
  const Outcome outcome = StartIn(
      [&] {
        // Set in the forked process only. A child that inherits these groups shows "1 65534", and
        // one whose groups were cleared shows an empty list.
        const gid_t groups[] = {kDaemonGroup, kNogroup};
        if (c.disableForceGroup != nullptr)
          setenv("__JNI_PROCESS_DISABLE_FORCEGROUP", c.disableForceGroup, 1);
        return setgroups(2, groups) == 0;
      },
      launch, Identity);
  // Checked first, so that a failed preparation is shown with its reason and not as a bare status
  // of -1.
  ASSERT_EQ("", outcome.problem);
  ASSERT_EQ(PROC_SUCCESS, outcome.status) << outcome.sysErr;
  EXPECT_EQ(c.identity, outcome.observed);
  EXPECT_EQ("", MissingInOrder(outcome.trace, c.trace));
}

// Must match the traced text letter by letter, spelling included. Some tests check that this line
// is absent and would pass unnoticed if the wording drifted; the rows that expect it guard against
// that.
const char kClearing[] =
    "Trying to clear off supplamental groups so we don't inherit groups from the parent.";

// A user alone brings its primary group, 65534 for nobody, while a named group wins over it, so
// daemon with nobody gives group 1. With the forced group off, group 0 and the parent's
// supplementary groups remain. The variable counts as soon as it is defined: "1" and an empty
// value give the same result.
INSTANTIATE_TEST_SUITE_P(
    Rows, RootIdentityTest,
    ::testing::Values(
        RootIdentityCase{"NoNames", std::nullopt, std::nullopt, nullptr, IdentityText(0, 0, "1 65534"), {}},
        RootIdentityCase{
            "UserOnlyTakesThePrimaryGroupAndNoOther",
            std::nullopt,
            "nobody",
            nullptr,
            IdentityText(kNobody, kNogroup, ""),
            {kClearing,
             "Trying to set configure process OS group assignment as primary group of user: [nobody]",
             "Configuring process GID to [65534], the primary group GID of user: [nobody]",
             "Trying to set user to: [nobody]"}},
        RootIdentityCase{"UserOnlyWithForcedGroupOff",
                         std::nullopt,
                         "nobody",
                         "1",
                         IdentityText(kNobody, 0, "1 65534"),
                         {"Trying to set user to: [nobody]"}},
        RootIdentityCase{"UserOnlyWithForcedGroupOffByAnEmptyValue",
                         std::nullopt,
                         "nobody",
                         "",
                         IdentityText(kNobody, 0, "1 65534"),
                         {"Trying to set user to: [nobody]"}},
        RootIdentityCase{"GroupAndUser",
                         "daemon",
                         "nobody",
                         nullptr,
                         IdentityText(kNobody, kDaemonGroup, ""),
                         {"Attempting to configure process run as OS group: [daemon]", kClearing,
                          "Configuring process GID to [1]", "Trying to set user to: [nobody]"}},
        RootIdentityCase{"GroupOnly",
                         "nogroup",
                         std::nullopt,
                         nullptr,
                         IdentityText(0, kNogroup, ""),
                         {"Attempting to configure process run as OS group: [nogroup]", kClearing,
                          "Configuring process GID to [65534]"}}),
    [](const auto& row) { return row.param.name; });

// The rows above only look for lines that must be present. This test checks that the clearing and
// group lines are absent.
TEST(RootIdentity, ForcedGroupOffMeansNoGroupStepAtAll) {
  SKIP_UNLESS_ROOT("a root parent");
  Launch launch = Sleeper();
  launch.userName = "nobody";
  const Outcome outcome =
      StartIn([] { return setenv("__JNI_PROCESS_DISABLE_FORCEGROUP", "", 1) == 0; }, launch, Identity);
  ASSERT_EQ(PROC_SUCCESS, outcome.status);
  EXPECT_FALSE(Contains(outcome.trace, kClearing));
  for (const auto& line : outcome.trace)
    EXPECT_EQ(std::string::npos, line.find("Configuring process GID")) << line;
}

// Failures that need a root parent to be reached: the new user's rights.
struct RootFailureCase {
  const char* name;
  // Runs after the user was set to nobody, so a row may also replace the user, as the unknown-user
  // row does.
  std::function<void(Launch&, const TempDir&)> shape;
  int32_t status;
  int32_t sysErr;
};

class RootFailureTest : public ::testing::TestWithParam<RootFailureCase> {
 protected:
  void SetUp() override { SKIP_UNLESS_ROOT("a root parent"); }
};

TEST_P(RootFailureTest, TheNewUsersRightsApply) {
  TempDir dir;
  // Made by root and closed to everyone else, so nobody cannot enter it. The next directory can be
  // entered, but only root may create files there.
  mkdir((dir / "private").c_str(), 0700);
  mkdir((dir / "readonly").c_str(), 0755);
  Launch launch;
  launch.userName = "nobody";
  GetParam().shape(launch, dir);
  // Root itself would pass both directory checks, so EACCES shows that the child entered or opened
  // them only after it had changed user.
  const Started started = Start(launch);
  EXPECT_EQ(GetParam().status, started.status);
  EXPECT_EQ(GetParam().sysErr, started.sysErr);
  // A failed start must also have collected its child, or a zombie would be left behind.
  EXPECT_TRUE(HasNoChildren());
}

// The unknown user is reported with errno 0, because the lookup found no entry and no system call
// was refused.
INSTANTIATE_TEST_SUITE_P(
    Rows, RootFailureTest,
    ::testing::Values(RootFailureCase{"DirectoryTheUserMayNotEnter",
                                      [](Launch& l, const TempDir& d) { l.workingDirectory = d / "private"; },
                                      PROC_INVALID_DIRECTORY, EACCES},
                      RootFailureCase{"OutputInADirectoryTheUserMayNotWrite",
                                      [](Launch& l, const TempDir& d) {
                                        // Entries are in descriptor order: input, output, error.
                                        // This list sets only the output.
                                        l.stdHandleFiles = Redirects{std::nullopt, d / "readonly/out"};
                                      },
                                      PROC_INVALID_FILE, EACCES},
                      RootFailureCase{
                          "UnknownUserFailsBeforeAnyIdChanges",
                          [](Launch& l, const TempDir&) { l.userName = "spawn-test-no-such-user"; },
                          PROC_INVALID_USERNAME, 0}),
    [](const auto& row) { return row.param.name; });

TEST(RootIdentity, RedirectFilesAreCreatedAsTheNewUser) {
  SKIP_UNLESS_ROOT("a root parent");
  TempDir dir;
  Launch launch;
  launch.userName = "nobody";
  launch.stdHandleFiles = Redirects{std::nullopt, dir / "out"};
  const Started started = Start(launch);
  ASSERT_EQ(PROC_SUCCESS, started.status);
  WaitExit(started.pid);
  struct stat info {};
  ASSERT_EQ(0, stat((dir / "out").c_str(), &info));
  // A file opened before the change of user would belong to root, so the owner shows the order of
  // the child's steps.
  EXPECT_EQ(kNobody, info.st_uid);
  EXPECT_EQ(kNogroup, info.st_gid);
}

// Output and error are written, never read: a log file that the new user may
// write but not read (as a shell redirect would accept) is appended to.
TEST(RootIdentity, WriteOnlyLogFilesOfTheNewUserAreWrittenTo) {
  SKIP_UNLESS_ROOT("the new user's write-only log files");
  TempDir dir;
  for (const char* name : {"out", "err"}) {
    // Mode 0200 lets the owner write but not read, so opening the file for both reading and
    // writing would fail with EACCES.
    WriteFile(dir / name, "old\n", 0200);
    // The file was created by root. Only as its owner does nobody get the write permission.
    ASSERT_EQ(0, chown((dir / name).c_str(), kNobody, kNogroup));
  }
  Launch launch;
  launch.executable = "/bin/sh";
  launch.argv = Names{"-c", "echo new; echo fresh >&2"};
  launch.userName = "nobody";
  // The leading "!" truncates the error file, while the output file is appended to. That is why
  // "old" survives only in the first of the two expectations.
  launch.stdHandleFiles = Redirects{std::nullopt, dir / "out", "!" + (dir / "err")};
  const Started started = Start(launch);
  ASSERT_EQ(PROC_SUCCESS, started.status) << started.sysErr;
  EXPECT_EQ(0, WaitExit(started.pid));
  EXPECT_EQ("old\nnew\n", ReadFile(dir / "out"));
  EXPECT_EQ("fresh\n", ReadFile(dir / "err"));
}

// --- Identity, root parent without the capability to change it -------------

// Takes one capability out of this (forked test) process's effective and
// permitted sets; the process stays root.
bool DropCapability(int capability) {
  // Version 3 of the interface spreads the capabilities over two 32-bit words, and process id 0
  // means the caller.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  // Reads the present sets first, so that only the one bit changes when they are written back.
  if (syscall(SYS_capget, &header, data) != 0) return false;
  // The word is chosen by division and the bit by remainder: CAP_SETGID, number 6, is bit 6 of
  // word 0.
  const auto bit = 1u << (capability % 32);
  data[capability / 32].effective &= ~bit;
  // Cleared in both sets: a capability left in the permitted set could be made effective again,
  // and one left only in the effective set would make the kernel refuse the call.
  data[capability / 32].permitted &= ~bit;
  return syscall(SYS_capset, &header, data) == 0;
}

// One capability taken from a root parent, and the step that must then fail. The errno is not a
// column because it is EPERM in every row.
struct CapabilityCase {
  const char* name;
  int dropped;
  std::optional<std::string> group;
  bool disableForceGroup;
  int32_t status;
  Names trace;
};

class MissingCapabilityTest : public ::testing::TestWithParam<CapabilityCase> {
 protected:
  void SetUp() override { SKIP_UNLESS_ROOT("a root parent"); }
};

TEST_P(MissingCapabilityTest, IsRefusedByTheSystem) {
  const CapabilityCase& c = GetParam();
  Launch launch = Sleeper();
  launch.groupName = c.group;
  launch.userName = "nobody";
  const Outcome outcome = StartIn(
      [&] {
        if (c.disableForceGroup) setenv("__JNI_PROCESS_DISABLE_FORCEGROUP", "", 1);
        // Dropped before the start, so the child inherits the reduced sets and its group or user
        // step is refused although it still has user id 0.
        return DropCapability(c.dropped);
      },
      launch, Identity);
  ASSERT_EQ("", outcome.problem);
  EXPECT_EQ(c.status, outcome.status);
  EXPECT_EQ(EPERM, outcome.sysErr);
  EXPECT_EQ("", MissingInOrder(outcome.trace, c.trace));
}

const char kClearingFailed[] = "Failed to clear off any supplamental groups from the parent.";

// Without CAP_SETGID the clearing of the groups fails first, so the status names the group even
// when only a user was asked for. The last row turns the forced group off, so that the step that
// fails is the change of user.
INSTANTIATE_TEST_SUITE_P(
    Rows, MissingCapabilityTest,
    ::testing::Values(CapabilityCase{"GroupCannotClearSupplementaryGroups",
                                     CAP_SETGID,
                                     "daemon",
                                     false,
                                     PROC_INVALID_GROUP,
                                     {"Attempting to configure process run as OS group: [daemon]", kClearing,
                                      kClearingFailed}},
                      CapabilityCase{"ForcedGroupCannotClearSupplementaryGroups",
                                     CAP_SETGID,
                                     std::nullopt,
                                     false,
                                     PROC_INVALID_GROUP,
                                     {kClearing, kClearingFailed}},
                      CapabilityCase{"UserCannotBeAssumed",
                                     CAP_SETUID,
                                     std::nullopt,
                                     true,
                                     PROC_INVALID_USERNAME,
                                     {"Trying to set user to: [nobody]",
                                      "Failed to set the process user association to UID: [65534]"}}),
    [](const auto& row) { return row.param.name; });

// --- Identity, parent that is not root ----------------------------------------

struct NonRootCase {
  const char* name;
  std::optional<std::string> group;
  std::optional<std::string> user;
  bool disableForceGroup;
  int32_t status;
  int32_t sysErr;
  Names trace;
};

class NonRootIdentityTest : public ::testing::TestWithParam<NonRootCase> {
 protected:
  // Root is needed only to become daemon. The start itself is then made without it.
  void SetUp() override { SKIP_UNLESS_ROOT("to become daemon"); }
};

// The start is made by a process that runs as daemon.
TEST_P(NonRootIdentityTest, IsRefusedByTheSystem) {
  const NonRootCase& c = GetParam();
  Launch launch = Sleeper();
  launch.groupName = c.group;
  launch.userName = c.user;
  const Outcome outcome = StartIn(
      [&] {
        if (c.disableForceGroup) setenv("__JNI_PROCESS_DISABLE_FORCEGROUP", "", 1);
        // Changes the forked process for good; the test process stays root for the rows that
        // follow.
        return DropPrivileges(kDaemon, kDaemonGroup);
      },
      launch, Identity);
  ASSERT_EQ("", outcome.problem);
  EXPECT_EQ(c.status, outcome.status);
  EXPECT_EQ(c.sysErr, outcome.sysErr);
  EXPECT_EQ("", MissingInOrder(outcome.trace, c.trace));
  // A parent that is not root must not even try to clear the groups. The kernel would refuse, and
  // the row that starts as daemon's own user and group could not succeed.
  EXPECT_FALSE(Contains(outcome.trace, kClearing));
}

// With the forced group on, nobody already fails at its primary group. With it off, the same user
// fails at the change of user, with a different status. Taking on the ids one already has needs no
// privilege, so the last row succeeds.
INSTANTIATE_TEST_SUITE_P(
    Rows, NonRootIdentityTest,
    ::testing::Values(
        NonRootCase{"OtherGroup",
                    "nogroup",
                    std::nullopt,
                    false,
                    PROC_INVALID_GROUP,
                    EPERM,
                    {"Attempting to configure process run as OS group: [nogroup]", "Not root.  EUID was: [1]",
                     "Configuring process GID to [65534]", "Failed to set the group to GID: [65534]"}},
        NonRootCase{"OtherUsersPrimaryGroup",
                    std::nullopt,
                    "nobody",
                    false,
                    PROC_INVALID_GROUP,
                    EPERM,
                    {"Not root.  EUID was: [1]",
                     "Configuring process GID to [65534], the primary group GID of user: [nobody]",
                     "Failed to set the group to GID: [65534]"}},
        NonRootCase{"OtherUser",
                    std::nullopt,
                    "nobody",
                    true,
                    PROC_INVALID_USERNAME,
                    EPERM,
                    {"Trying to set user to: [nobody]",
                     "Failed to set the process user association to UID: [65534]"}},
        NonRootCase{"UnknownUser",
                    std::nullopt,
                    "spawn-test-no-such-user",
                    false,
                    PROC_INVALID_USERNAME,
                    0,
                    {"Not root.  EUID was: [1]", "Failed user lookup of userid: [spawn-test-no-such-user]"}},
        NonRootCase{"OwnGroupAndUser",
                    "daemon",
                    "daemon",
                    false,
                    PROC_SUCCESS,
                    0,
                    {"Not root.  EUID was: [1]", "Configuring process GID to [1]",
                     "Trying to set user to: [daemon]"}}),
    [](const auto& row) { return row.param.name; });

// --- Priority -----------------------------------------------------------------

struct PriorityCase {
  // The priority as the caller passes it; 20 stands for nice value 0.
  int64_t priority;
  long nice;
};

class PriorityTest : public ::testing::TestWithParam<PriorityCase> {
 protected:
  void SetUp() override {
    SKIP_UNLESS_ROOT("negative nice values");
    // The expected values assume a start from nice 0. From -20, for example, the increment for
    // INT32_MIN would not wrap, and the child would end at -20 and not at 19.
    if (getpriority(PRIO_PROCESS, 0) != 0) GTEST_SKIP() << "the test process must run at nice 0";
  }
};

// The kernel limits the result to -20 to 19: priority 25 gives 5, while 100 would give 80 and ends
// at 19.
TEST_P(PriorityTest, NiceValueIsPriorityLess20WithinTheSystemsRange) {
  Launch launch = Sleeper();
  launch.priority = GetParam().priority;
  const Started started = Start(launch);
  ASSERT_EQ(PROC_SUCCESS, started.status);
  EXPECT_EQ(GetParam().nice, StatField(started.pid, kStatNice));
  KillAndWait(started.pid);
}

INSTANTIATE_TEST_SUITE_P(Values, PriorityTest,
                         ::testing::Values(PriorityCase{20, 0}, PriorityCase{0, -20}, PriorityCase{39, 19},
                                           PriorityCase{25, 5}, PriorityCase{100, 19},
                                           PriorityCase{-100, -20}, PriorityCase{INT32_MAX, 19},
                                           // wraps to a large increment
                                           PriorityCase{INT32_MIN, 19}));

// Lowering a nice value needs privilege. The refusal must not fail the start: the child simply
// keeps the parent's value.
TEST(Priority, AnUnprivilegedParentKeepsItsNiceValueForALowerOne) {
  SKIP_UNLESS_ROOT("to become daemon");
  Launch launch = Sleeper();
  // From nice 5, priority 0 asks for -20 and is refused, so 5 remains. Priority 39 raises the
  // value to 19, which everyone may do, and 25 asks for the 5 it already has.
  for (const auto& [priority, expected] : {std::pair{0, "5"}, {39, "19"}, {25, "5"}}) {
    launch.priority = priority;
    const Outcome outcome =
        StartIn([] { return setpriority(PRIO_PROCESS, 0, 5) == 0 && DropPrivileges(kDaemon, kDaemonGroup); },
                launch, [](pid_t pid) { return std::to_string(StatField(pid, kStatNice)); });
    EXPECT_EQ(PROC_SUCCESS, outcome.status) << priority;
    EXPECT_EQ(expected, outcome.observed) << priority;
  }
}

// --- File-creation mask and process group ---------------------------------------

TEST(ChildContext, FileCreationMaskIsSetAndGovernsCreatedRedirectFiles) {
  // The file is created with 0666 less the mask: 027 leaves 0640 and 077 leaves 0600. The middle
  // column is the four-digit form in which /proc shows the mask.
  for (const auto& [mask, text, mode] :
       {std::tuple{0, "0000", 0666}, {027, "0027", 0640}, {077, "0077", 0600}}) {
    TempDir dir;
    Launch launch = Sleeper();
    launch.umask = mask;
    launch.stdHandleFiles = Redirects{std::nullopt, dir / "out"};
    const Started started = Start(launch);
    ASSERT_EQ(PROC_SUCCESS, started.status);
    EXPECT_EQ(text, StatusField(started.pid, "Umask"));
    KillAndWait(started.pid);
    struct stat info {};
    // The file outlives the child, so its mode can be read after the child was killed.
    ASSERT_EQ(0, stat((dir / "out").c_str(), &info));
    EXPECT_EQ(mode, static_cast<int>(info.st_mode & 0777)) << text;
  }
}

TEST(ChildContext, ProcessGroupZeroMakesALeaderAndAnExistingGroupIsJoined) {
  // This child stays alive until the second one has joined, because a process group exists only as
  // long as it has a member.
  const Started leader = Start(Sleeper());
  ASSERT_EQ(PROC_SUCCESS, leader.status);
  EXPECT_EQ(leader.pid, StatField(leader.pid, kStatPgrp));
  Launch member = Sleeper();
  member.processGroup = leader.pid;
  const Started joined = Start(member);
  ASSERT_EQ(PROC_SUCCESS, joined.status);
  EXPECT_EQ(leader.pid, StatField(joined.pid, kStatPgrp));
  // Neither is made a session leader.
  EXPECT_EQ(getsid(0), getsid(leader.pid));
  EXPECT_EQ(getsid(0), getsid(joined.pid));
  KillAndWait(joined.pid);
  KillAndWait(leader.pid);
}

TEST(ChildContext, WorkingDirectoryIsEntered) {
  TempDir dir;
  Launch launch = Sleeper();
  launch.workingDirectory = dir.path();
  const Started started = Start(launch);
  ASSERT_EQ(PROC_SUCCESS, started.status);
  // The kernel shows the resolved directory here, so the comparison needs a temporary path without
  // symbolic links.
  EXPECT_EQ(dir.path(), Link("/proc/" + std::to_string(started.pid) + "/cwd"));
  KillAndWait(started.pid);
}

// --- Standard streams ---------------------------------------------------------

class RedirectTest : public ::testing::Test {
 protected:
  // Each test gets a new fixture and so a directory of its own.
  TempDir dir;
  // Runs /bin/sh -c script with the given redirects and waits for it.
  Started Shell(const std::string& script, Redirects redirects,
                std::optional<std::string> workingDirectory = {}) {
    Launch launch;
    launch.executable = "/bin/sh";
    launch.argv = Names{"-c", script};
    launch.stdHandleFiles = std::move(redirects);
    launch.workingDirectory = std::move(workingDirectory);
    const Started started = Start(launch);
    // Once the shell has ended, its files are complete and may be read. Its exit code is dropped,
    // so tests judge a script by what it wrote.
    if (started.status == PROC_SUCCESS) WaitExit(started.pid);
    return started;
  }
};

struct MarkerCase {
  int descriptor;
  bool marker;
  const char* expected;
};

// RedirectTest is a plain fixture, so the parameter interface is added beside it to reuse its
// directory and Shell.
class OutputMarkerTest : public RedirectTest, public ::testing::WithParamInterface<MarkerCase> {};

TEST_P(OutputMarkerTest, MarkerTruncatesOtherwiseAppends) {
  const MarkerCase& c = GetParam();
  // The old line makes the two modes differ: appending keeps it, truncating loses it.
  WriteFile(dir / "file", "old\n");
  // All three entries must exist, because the next line assigns one by its descriptor number.
  Redirects redirects{std::nullopt, std::nullopt, std::nullopt};
  redirects[c.descriptor] = (c.marker ? "!" : "") + (dir / "file");
  ASSERT_EQ(PROC_SUCCESS, Shell("echo new >&" + std::to_string(c.descriptor), redirects).status);
  EXPECT_EQ(c.expected, ReadFile(dir / "file"));
}

INSTANTIATE_TEST_SUITE_P(Streams, OutputMarkerTest,
                         ::testing::Values(MarkerCase{1, false, "old\nnew\n"}, MarkerCase{1, true, "new\n"},
                                           MarkerCase{2, false, "old\nnew\n"}, MarkerCase{2, true, "new\n"}));

// The marker on the input name must not destroy the input.
TEST_F(RedirectTest, InputIsReadAndNeverTruncated) {
  for (const std::string marker : {"", "!"}) {
    WriteFile(dir / "in", "data\n");
    // The output carries the marker so that each round starts with an empty file. Without it the
    // second round would find the data twice.
    ASSERT_EQ(PROC_SUCCESS, Shell("cat", Redirects{marker + (dir / "in"), "!" + (dir / "out")}).status);
    EXPECT_EQ("data\n", ReadFile(dir / "out")) << marker;
    EXPECT_EQ("data\n", ReadFile(dir / "in")) << marker;
  }
}

// The writes alternate between the two streams. If each stream had a file position of its own and
// did not append, b would overwrite a.
TEST_F(RedirectTest, OutputAndErrorOnOneFileBothAppend) {
  ASSERT_EQ(PROC_SUCCESS,
            Shell("echo a; echo b >&2; echo c; echo d >&2", Redirects{std::nullopt, dir / "log", dir / "log"})
                .status);
  EXPECT_EQ("a\nb\nc\nd\n", ReadFile(dir / "log"));
}

// Relative names: against the working directory (one separator, added only
// when missing), or the inherited directory when there is none.
TEST_F(RedirectTest, RelativeNamesAndTheirTrace) {
  mkdir((dir / "sub").c_str(), 0755);
  struct Case {
    std::optional<std::string> workingDirectory;
    // Where the forked process stands before the start; it matters only when no working directory
    // is given.
    std::string inheritedDirectory;
    std::string file;
    Names trace;
    // A line that must not appear in the trace, if there is one.
    std::optional<std::string> absent;
  };
  // All three cases must arrive at this one file.
  const std::string full = dir.path() + "/sub/err";
  // The free space falls by the length of the directory and then by one for the separator. With a
  // temporary path of 20 characters, "/sub" makes 24, so 4074 are left and then 4073. In the
  // second case the directory already ends in a separator and none may be added. In the third the
  // name stays "err" and the kernel resolves it.
  const Case cases[] = {
      {dir.path() + "/sub",
       "/",
       full,
       {"Relative filename, and we have a working directory.  Therefore, building absolute path",
        "Total space in filename buffer is: [4098].  Space remaining free is: [" +
            std::to_string(4098 - dir.path().size() - 4) + "]",
        "Appending UNIX directory separator '/' onto base directory [" + dir.path() + "/sub]",
        "Total space in filename buffer is: [4098].  Space remaining free is: [" +
            std::to_string(4098 - dir.path().size() - 5) + "]",
        "Full filename generated succesfully.",
        "Trying to open file: [" + full + "] for use as standard descriptor: [2]"},
       std::nullopt},
      {dir.path() + "/sub/",
       "/",
       full,
       {"Relative filename, and we have a working directory.  Therefore, building absolute path",
        "Full filename generated succesfully.",
        "Trying to open file: [" + full + "] for use as standard descriptor: [2]"},
       "Appending UNIX directory separator '/' onto base directory [" + dir.path() + "/sub/]"},
      {std::nullopt,
       dir.path() + "/sub",
       full,
       {"Absolute filename, or working directory was null, setting the file to: [err]",
        "Trying to open file: [err] for use as standard descriptor: [2]"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    // Output is appended, so a file left by the previous case would make the text appear twice.
    unlink(full.c_str());
    Launch launch;
    launch.executable = "/bin/sh";
    launch.argv = Names{"-c", "echo here >&2"};
    launch.workingDirectory = c.workingDirectory;
    launch.stdHandleFiles = Redirects{std::nullopt, std::nullopt, "err"};
    // The change of directory happens in the forked process, so it affects neither the test nor
    // the next case.
    const Outcome outcome = StartIn([&] { return chdir(c.inheritedDirectory.c_str()) == 0; }, launch,
                                    [](pid_t pid) { return std::to_string(WaitExit(pid)); });
    const std::string label = c.workingDirectory.value_or("inherited " + c.inheritedDirectory);
    EXPECT_EQ(PROC_SUCCESS, outcome.status) << label;
    EXPECT_EQ("here\n", ReadFile(c.file)) << label;
    EXPECT_EQ("", MissingInOrder(outcome.trace, c.trace)) << label;
    if (c.absent) {
      EXPECT_FALSE(Contains(outcome.trace, *c.absent)) << label;
    }
  }
}

// The longest names that are accepted reach the system whole.
TEST_F(RedirectTest, LongestNamesAreAccepted) {
  // Doubled separators make up the length and name the same directory.
  const std::string absolute = dir.path() + std::string(4095 - dir.path().size() - 3, '/') + "out";
  // Guards the arithmetic above. With the terminating null the name takes 4096 bytes, which is
  // PATH_MAX on Linux.
  ASSERT_EQ(4095u, absolute.size());
  ASSERT_EQ(PROC_SUCCESS, Shell("echo abs", Redirects{std::nullopt, absolute}).status);
  EXPECT_EQ("abs\n", ReadFile(dir / "out"));

  // length(directory) + length(name) + 1 = 4096; the directory ends in "/",
  // so the full name has 4095 characters.
  const std::string directory = dir.path() + "/";
  // The leading "." keeps the name relative although separators follow. With a directory of 21
  // characters the name has 4074, and together they make 4095.
  const std::string relative = "." + std::string(4096 - 1 - directory.size() - 4, '/') + "rel";
  ASSERT_EQ(4096u, directory.size() + relative.size() + 1);
  ASSERT_EQ(PROC_SUCCESS, Shell("echo rel", Redirects{std::nullopt, relative}, directory).status);
  EXPECT_EQ("rel\n", ReadFile(dir / "rel"));
}

TEST(StandardStreams, AbsentEntriesGiveDevNullAsInputAndKeepOutputAndError) {
  const Started started = [] {
    Launch launch = Sleeper();
    launch.stdHandleFiles = Redirects{std::nullopt, std::nullopt, std::nullopt};
    return Start(launch);
  }();
  ASSERT_EQ(PROC_SUCCESS, started.status);
  const std::string fd = "/proc/" + std::to_string(started.pid) + "/fd/";
  // An empty entry for input means /dev/null, while empty entries for output and error mean that
  // the parent's streams are kept.
  EXPECT_EQ("/dev/null", Link(fd + "0"));
  EXPECT_EQ(Link("/proc/self/fd/1"), Link(fd + "1"));
  EXPECT_EQ(Link("/proc/self/fd/2"), Link(fd + "2"));
  // Nothing beyond the three streams may reach the program, such as a leftover copy of /dev/null.
  EXPECT_EQ((std::set<int>{0, 1, 2}), SettledDescriptors(started.pid));
  KillAndWait(started.pid);
}

// Where /dev/null cannot be opened, standard input is closed; the output
// file opened next lands on descriptor 0 and must not stay there as well.
// Run in a mount namespace of its own whose /dev is an empty tmpfs.
TEST(StandardStreams, WithoutDevNullInputStaysClosedAndIsNotTheOutputFile) {
  TempDir dir;
  const std::string log = dir / "log";
  // The mount namespace is changed in a forked process, so the test process keeps its /dev. A
  // result beginning with "SKIP " means that the setup was not possible here.
  const std::string result = InForkedProcess([&]() -> std::string {
    if (unshare(CLONE_NEWNS) != 0) {
      return geteuid() != 0 ? "SKIP needs root: an empty /dev in a mount namespace of its own"
                            : "SKIP no mount namespace: " + std::string(strerror(errno));
    }
    // Private first: the tmpfs must not show through to anybody else's /dev.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev", "tmpfs", 0, nullptr) != 0) {
      return "SKIP no private /dev: " + std::string(strerror(errno));
    }
    // The shell looks at its own descriptor 0 once it runs: right after an
    // exec the dynamic loader briefly opens its libraries on the lowest free
    // descriptor, which is 0 here.
    Launch launch;
    launch.executable = "/bin/sh";
    // $$ is the shell's own process id. With /proc/self, readlink would look at its own
    // descriptors. If the output file had stayed on descriptor 0, the log would hold its path and
    // not "closed".
    launch.argv = Names{"-c", "if [ -e /proc/$$/fd/0 ]; then readlink /proc/$$/fd/0; else echo closed; fi"};
    launch.stdHandleFiles = Redirects{std::nullopt, log, std::nullopt};
    const Started started = Start(launch);
    if (started.status != PROC_SUCCESS) return "start failed: " + std::to_string(started.sysErr);
    WaitExit(started.pid);
    // Failures are collected as text and returned, since an expectation that fails in the forked
    // process would not reach the test. An empty text means that all is well.
    Checks checks;
    checks.Eq("closed\n", ReadFile(log), "what the program found on its standard input");
    return checks.failures();
  });
  // Drops the five characters of the prefix and shows the rest as the reason.
  if (result.rfind("SKIP ", 0) == 0) GTEST_SKIP() << result.substr(5);
  EXPECT_EQ("", result);
}

// Without any array standard input is inherited too, unlike an array whose entries are empty,
// which gives /dev/null.
TEST(StandardStreams, NoArrayKeepsAllThreeStreams) {
  const Started started = Start(Sleeper());
  ASSERT_EQ(PROC_SUCCESS, started.status);
  const std::string fd = "/proc/" + std::to_string(started.pid) + "/fd/";
  for (const char* d : {"0", "1", "2"}) EXPECT_EQ(Link(std::string("/proc/self/fd/") + d), Link(fd + d)) << d;
  KillAndWait(started.pid);
}

// --- Priority increment -------------------------------------------------------

struct IncrementCase {
  // Wider than the 32 bits that count, so that a row can carry higher bits which must be ignored.
  int64_t priority;
  // The nice value the child already has. The increment is relative to it: priority 20 asks for
  // nice 0, so from 5 it is -5.
  int32_t current;
  int32_t increment;
};

class NiceIncrementTest : public ::testing::TestWithParam<IncrementCase> {};

// The increment is the priority less 20 less the current value, in 32 bits. INT_MAX with current
// -20 is still INT_MAX; with -21 it is one more and wraps to INT_MIN.
TEST_P(NiceIncrementTest, WrapsIn32Bits) {
  EXPECT_EQ(GetParam().increment, ChildNiceIncrement(GetParam().priority, GetParam().current));
}

// These rows check the arithmetic alone, without a child, so they need no root and can use current
// values such as -21 that no process has. In the last row 2^32 + 20 shrinks to 20, which gives 0.
INSTANTIATE_TEST_SUITE_P(
    Priorities, NiceIncrementTest,
    ::testing::Values(IncrementCase{20, 0, 0}, IncrementCase{0, 0, -20}, IncrementCase{39, 0, 19},
                      IncrementCase{20, 5, -5}, IncrementCase{0, -20, 0},
                      IncrementCase{INT_MAX, 0, INT_MAX - 20}, IncrementCase{INT_MAX, -20, INT_MAX},
                      IncrementCase{INT_MAX, -21, INT_MIN}, IncrementCase{INT_MIN, 0, INT_MAX - 19},
                      IncrementCase{INT_MIN + 20, 0, INT_MIN}, IncrementCase{-1, 19, -40},
                      // only the low 32 bits of the priority count
                      IncrementCase{(int64_t{1} << 32) + 20, 0, 0}));

}  // namespace
