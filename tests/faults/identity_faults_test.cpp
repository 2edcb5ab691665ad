// Identity of the current process when the user and group databases fail,
// when an entry lacks its name or home directory, and when the system
// refuses a change of user or group. Every failure must leave the process's
// credentials as they were.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "fault_fixture.h"
#include "start/unix_process.h"
#include "supervise/identity.h"

namespace {

using faults::Fault;

struct Credentials {
  uid_t uid = getuid(), euid = geteuid();
  gid_t gid = getgid(), egid = getegid();
  std::vector<gid_t> groups = Groups();

  static std::vector<gid_t> Groups() {
    std::vector<gid_t> list(static_cast<size_t>(getgroups(0, nullptr)));
    list.resize(static_cast<size_t>(getgroups(static_cast<int>(list.size()), list.data())));
    std::sort(list.begin(), list.end());
    return list;
  }
  bool operator==(const Credentials&) const = default;
};

// The trace lines under test are the library's own formats with two numbers.
std::string Format(const char* format, int a, int b) {
  char line[512];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  snprintf(line, sizeof line, format, a, b);
#pragma GCC diagnostic pop
  return line;
}

// One identity operation, the lookup it makes and how its failure reads.
struct Operation {
  const char* name;
  const char* lookup;
  int32_t notFound;
  const char* failureLine;  // "%d" status, "%d" error number
  int32_t (*run)(int32_t* sysErr);
  bool changesIds;
};

char buffer[1024];

const Operation kOperations[] = {
    {"unix_getUser", "getpwuid_r", PROC_INVALID_USERNAME,
     "A failure was obtained while getting the current username as a utf8 string.  Return: [%d].  ERRNO: "
     "[%d].\n",
     [](int32_t* e) { return unix_getUser(buffer, sizeof buffer, e); }, false},
    {"unix_getGroup", "getgrgid_r", PROC_INVALID_GROUP,
     "A failure was obtained while getting the current groupname as a utf8 string.  Return: [%d].  ERRNO: "
     "[%d].\n",
     [](int32_t* e) { return unix_getGroup(buffer, sizeof buffer, e); }, false},
    {"unix_getUserHomeDirectory", "getpwuid_r", PROC_INVALID_USERNAME,
     "A failure was obtained while getting the current user home directory as a utf8 string.  Return: "
     "[%d].  ERRNO: [%d].\n",
     [](int32_t* e) { return unix_getUserHomeDirectory(buffer, sizeof buffer, e); }, false},
    {"unix_setUser", "getpwnam_r", PROC_INVALID_USERNAME,
     "A failure occured while obtaining the passwd structure for username [nobody].  Return: [%d].  "
     "ERRNO: [%d].\n",
     [](int32_t* e) { return unix_setUser("nobody", e); }, true},
    {"unix_setGroup", "getgrnam_r", PROC_INVALID_GROUP,
     "A failure occured while obtaining the group structure for groupname [nogroup].  Return: [%d].  "
     "ERRNO: [%d].\n",
     [](int32_t* e) { return unix_setGroup("nogroup", e); }, true},
};

struct LookupError {
  int error;
  int32_t status;  // -1: the operation's not-found status
};

const LookupError kLookupErrors[] = {
    {0, -1},
    {EPERM, -1},
    {ENOENT, -1},
    {ESRCH, -1},
    {EBADF, -1},
    {ENOMEM, PROC_OUT_OF_MEMORY},
    {ERANGE, PROC_OUT_OF_MEMORY},
    {EMFILE, PROC_OUT_OF_FILE_HANDLES},
    {ENFILE, PROC_OUT_OF_FILE_HANDLES},
    {EIO, PROC_SYSTEM_ERR},
    {EAGAIN, PROC_SYSTEM_ERR},
};

class LookupFails : public ::testing::TestWithParam<std::tuple<Operation, LookupError>> {};

TEST_P(LookupFails, StatusSysErrAndTraceFollowTheErrorAndNothingChanges) {
  ASSERT_TRUE(faults::ShimLoaded());
  const auto& [op, failure] = GetParam();
  const int32_t expected = failure.status == -1 ? op.notFound : failure.status;
  const Credentials creds;
  const faults::Resources before;
  int32_t sysErr = 0;
  int32_t status = -1;
  const faults::Faulted traced =
      faults::WithFault(op.lookup, faults::Plan(1, failure.error), [&] { status = op.run(&sysErr); });
  EXPECT_EQ(1, traced.injected);
  EXPECT_EQ(expected, status) << op.name;
  EXPECT_EQ(failure.error, sysErr) << op.name;
  EXPECT_NE(std::string::npos, traced.out.find(Format(op.failureLine, expected, failure.error)))
      << traced.out;
  EXPECT_EQ(0, traced.blocksLeft);
  EXPECT_TRUE(creds == Credentials{});
  faults::ExpectNothingLeft(before, op.name);
}

INSTANTIATE_TEST_SUITE_P(EveryOperationEveryError, LookupFails,
                         ::testing::Combine(::testing::ValuesIn(kOperations),
                                            ::testing::ValuesIn(kLookupErrors)));

// A signal that interrupts a lookup makes it start again.
TEST(LookupInterrupted, IsRepeatedUntilItAnswers) {
  ASSERT_TRUE(faults::ShimLoaded());
  for (const Operation& op : kOperations) {
    if (op.changesIds) continue;
    int32_t sysErr = 0;
    Fault interrupted(op.lookup, 1, EINTR, 2);
    EXPECT_EQ(PROC_SUCCESS, op.run(&sysErr)) << op.name;
    EXPECT_EQ(0, sysErr) << op.name;
    EXPECT_EQ(3, faults::Calls(op.lookup)) << op.name;
  }
}

// Entries the database hands out without a name or home directory.
TEST(EntryWithoutName, UserAndGroupFailWithSysErrZero) {
  ASSERT_TRUE(faults::ShimLoaded());
  fault_plan plan = faults::Plan(1, 0);
  plan.nullFields = FAULT_NULL_NAME;
  int32_t sysErr = -1;
  faults::Faulted traced = faults::WithFault("getpwuid_r", plan, [&] {
    EXPECT_EQ(PROC_INVALID_USERNAME, unix_getUser(buffer, sizeof buffer, &sysErr));
  });
  EXPECT_EQ(0, sysErr);
  EXPECT_NE(
      std::string::npos,
      traced.out.find(Format("A structure was obtained for UID: [%d] but the name was NULL inside it.\n",
                             static_cast<int>(getuid()), 0)))
      << traced.out;

  sysErr = -1;
  traced = faults::WithFault("getgrgid_r", plan, [&] {
    EXPECT_EQ(PROC_INVALID_GROUP, unix_getGroup(buffer, sizeof buffer, &sysErr));
  });
  EXPECT_EQ(0, sysErr);
  EXPECT_NE(std::string::npos,
            traced.out.find(Format("A structure was obtained for GID: [%d] but the group name "
                                   "was NULL inside it.\n",
                                   static_cast<int>(getgid()), 0)))
      << traced.out;
}

TEST(EntryWithoutHomeDirectory, GivesTheRootDirectory) {
  ASSERT_TRUE(faults::ShimLoaded());
  fault_plan plan = faults::Plan(1, 0);
  plan.nullFields = FAULT_NULL_DIR;
  int32_t sysErr = -1;
  const faults::Faulted traced = faults::WithFault("getpwuid_r", plan, [&] {
    EXPECT_EQ(PROC_SUCCESS, unix_getUserHomeDirectory(buffer, sizeof buffer, &sysErr));
  });
  EXPECT_STREQ("/", buffer);
  EXPECT_EQ(0, sysErr);
  EXPECT_NE(
      std::string::npos,
      traced.out.find(Format("A structure was obtained for UID: [%d] but the home directory name was NULL "
                             "inside it.  Therefore, setting home directory to: [/]\n",
                             static_cast<int>(getuid()), 0)))
      << traced.out;
}

// The system refuses the change itself. A root process that changes its user
// first takes that user's supplementary groups; when the user change is then
// refused, the process must still hold the groups it had.
struct Refusal {
  const char* call;
  int error;
  int32_t (*run)(int32_t* sysErr);
  const char* line;  // "%d" id, "%d" errno
  int id;
};

class ChangeRefused : public ::testing::TestWithParam<Refusal> {};

TEST_P(ChangeRefused, AccessDeniedWithErrnoAndCredentialsAsTheyWere) {
  ASSERT_TRUE(faults::ShimLoaded());
  const Refusal& r = GetParam();
  // A supplementary list of several groups, so that a change of it shows.
  if (geteuid() == 0) {
    const gid_t groups[] = {0, 4, 5, 100};
    ASSERT_EQ(0, setgroups(4, groups));
  }
  // The C library loads and keeps its user and group database modules on
  // first use: no leak of ours.
  gid_t list[64];
  int n = 64;
  getgrouplist("nobody", 65534, list, &n);
  getgrnam("nogroup");
  const Credentials creds;
  const faults::Resources before;
  int32_t sysErr = 0;
  int32_t status = -1;
  const faults::Faulted traced =
      faults::WithFault(r.call, faults::Plan(1, r.error), [&] { status = r.run(&sysErr); });
  if (geteuid() == 0 || std::string(r.call) != "initgroups") {
    EXPECT_EQ(1, traced.injected);
  }
  EXPECT_EQ(PROC_ACCESS_DENIED, status);
  EXPECT_EQ(r.error, sysErr);
  EXPECT_NE(std::string::npos, traced.out.find(Format(r.line, r.id, r.error))) << traced.out;
  EXPECT_EQ(0, traced.blocksLeft);
  const Credentials after;
  EXPECT_EQ(creds.uid, after.uid);
  EXPECT_EQ(creds.gid, after.gid);
  EXPECT_EQ(creds.groups, after.groups) << "supplementary groups changed by a refused change";
  faults::ExpectNothingLeft(before, r.call);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, ChangeRefused,
    ::testing::Values(
        Refusal{"setuid", EPERM, [](int32_t* e) { return unix_setUser("nobody", e); },
                "Failed to set process to user: [nobody] which has UID: [%d].  ERRNO: [%d]\n", 65534},
        Refusal{"setuid", EAGAIN, [](int32_t* e) { return unix_setUser("nobody", e); },
                "Failed to set process to user: [nobody] which has UID: [%d].  ERRNO: [%d]\n", 65534},
        Refusal{"setuid", EINVAL, [](int32_t* e) { return unix_setUser("nobody", e); },
                "Failed to set process to user: [nobody] which has UID: [%d].  ERRNO: [%d]\n", 65534},
        Refusal{"initgroups", EPERM, [](int32_t* e) { return unix_setUser("nobody", e); },
                "Failed to set process to user: [nobody] which has UID: [%d].  ERRNO: [%d]\n", 65534},
        Refusal{"setgid", EPERM, [](int32_t* e) { return unix_setGroup("nogroup", e); },
                "Failed to set process to group: [nogroup] which has GID: [%d].  ERRNO: [%d]\n", 65534}));

}  // namespace

namespace {

// A supplementary list longer than fits on the stack is kept on the heap for
// the call: restored after a refusal, and freed.
TEST(ChangeRefusedWithLongGroupList, ListIsRestoredAndNothingLeaks) {
  ASSERT_TRUE(faults::ShimLoaded());
  if (geteuid() != 0) GTEST_SKIP() << "needs root: sets a supplementary group list";
  std::vector<gid_t> many;
  for (gid_t g = 1000; g < 1100; ++g) many.push_back(g);
  ASSERT_EQ(0, setgroups(many.size(), many.data()));
  gid_t list[64];
  int n = 64;
  getgrouplist("nobody", 65534, list, &n);
  const Credentials creds;
  int32_t sysErr = 0;
  long left = faults::BlocksLeft([&] {
    Fault refused("setuid", 1, EAGAIN);
    EXPECT_EQ(PROC_ACCESS_DENIED, unix_setUser("nobody", &sysErr));
  });
  EXPECT_EQ(EAGAIN, sysErr);
  EXPECT_EQ(0, left);
  EXPECT_EQ(creds.groups, Credentials{}.groups);

  // Without memory for the copy, nothing is changed at all.
  sysErr = 0;
  left = faults::BlocksLeft([&] {
    fault_plan plan = faults::Plan(1, ENOMEM);
    plan.callerIn = reinterpret_cast<const void*>(&unix_setUser);  // not the C library's own
    Fault noMemory("malloc", plan);
    EXPECT_EQ(PROC_ACCESS_DENIED, unix_setUser("nobody", &sysErr));
    EXPECT_EQ(0, faults::Calls("initgroups"));
  });
  EXPECT_EQ(ENOMEM, sysErr);
  EXPECT_EQ(0, left);
  EXPECT_TRUE(creds == Credentials{});
}

}  // namespace
