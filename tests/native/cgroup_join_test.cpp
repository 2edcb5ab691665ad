// The control groups of a start: the parent's opening of the directories,
// the failure that travels on the exec-outcome pipe, and (as root, with a
// hierarchy mounted) a child that is in its groups from the start on both
// ways of making it, also when a filter refuses clone3 and the child joins by
// writing its id.
//
// The start tests begin with "Launch": the sanitizer runs, whose runtimes
// cannot follow a child in the parent's memory, leave them out.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cstddef>
#include <string>
#include <vector>

#include "emulation.h"
#include "privilege.h"
#include "start/cgroup_open.h"
#include "unix_process_test_support.h"

namespace {

using namespace spawn_test;

// One list of directories that cannot be opened as a whole: err is the expected return value, and
// failed is the index in the list of the directory to blame.
struct OpenCase {
  const char* name;
  std::vector<std::string> directories;
  int err;
  int failed;
};

class CgroupJoinOpenTest : public ::testing::TestWithParam<OpenCase> {};

TEST_P(CgroupJoinOpenTest, NamesTheDirectoryAndItsErrnoAndKeepsNothingOpen) {
  const OpenCase& c = GetParam();
  // A row that gets past a real group opens its cgroup.procs for writing, which only root may.
  if (c.failed > 0 && c.directories[0].rfind("/sys/fs/cgroup/", 0) == 0) {
    SKIP_UNLESS_ROOT("opens a control group's cgroup.procs for writing");
  }
  std::vector<const char*> paths;
  for (const std::string& d : c.directories) paths.push_back(d.c_str());
  // The descriptors are compared before and after, so a directory opened ahead of the failing one
  // and then forgotten would show up as an extra number.
  const std::set<int> before = OpenDescriptors(getpid());
  CgroupJoin join;
  // No directory has index -1, so a call that leaves the index unset is noticed.
  int failed = -1;
  EXPECT_EQ(c.err, OpenCgroupJoin(paths.data(), static_cast<int>(paths.size()), &join, &failed));
  EXPECT_EQ(c.failed, failed);
  // Runs after a failed open as well, so the comparison below covers the two calls together.
  CloseCgroupJoin(&join);
  EXPECT_EQ(before, OpenDescriptors(getpid()));
}

// TooMany repeats /tmp, which alone gives ENOTDIR at index 0. Expecting E2BIG at index kMaxCgroups
// therefore also requires the count to be checked before a directory is judged.
INSTANTIATE_TEST_SUITE_P(
    Cases, CgroupJoinOpenTest,
    ::testing::Values(OpenCase{"Missing", {"/no/such/group"}, ENOENT, 0},
                      OpenCase{"NoControlGroup", {"/tmp"}, ENOTDIR, 0},
                      OpenCase{"AFile", {"/etc/hostname"}, ENOTDIR, 0},
                      OpenCase{"SecondMissing", {"/sys/fs/cgroup/unified", "/no/such"}, ENOENT, 1},
                      OpenCase{"TooMany", std::vector<std::string>(kMaxCgroups + 1, "/tmp"), E2BIG,
                               kMaxCgroups}),
    [](const ::testing::TestParamInfo<OpenCase>& row) { return std::string(row.param.name); });

TEST(CgroupJoinFailure, CarriesTheSlotAndTheErrnoAndLeavesPlainErrnosAlone) {
  for (const int slot : {0, 3, kMaxCgroups - 1}) {
    for (const int err : {ENOSPC, EACCES, EAGAIN, EOPNOTSUPP}) {
      // Slot and errno travel in one 32-bit value. TakeCgroupFailure splits it in place, leaving
      // the plain errno in sysErr.
      int32_t sysErr = CgroupFailure(slot, err);
      int taken = -1;
      ASSERT_TRUE(TakeCgroupFailure(&sysErr, &taken));
      EXPECT_EQ(slot, taken);
      EXPECT_EQ(err, sysErr);
    }
  }
  // An errno that carries no slot must be told apart from one that does, and must come through
  // unchanged.
  int32_t plain = ENOENT;
  int taken = -1;
  EXPECT_FALSE(TakeCgroupFailure(&plain, &taken));
  EXPECT_EQ(ENOENT, plain);
  EXPECT_EQ(14, CgroupFailureStatus(EPERM));
  EXPECT_EQ(13, CgroupFailureStatus(EAGAIN));
  EXPECT_EQ(10, CgroupFailureStatus(ENOSPC));
}

// --- starts into groups -----------------------------------------------------------

constexpr char kV2[] = "/sys/fs/cgroup/unified";
constexpr char kMemory[] = "/sys/fs/cgroup/memory";

// The line of `hierarchy` ("0:" for v2, ":memory:" for v1) in the cgroup file of `pid`.
std::string GroupLine(pid_t pid, const std::string& key) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/cgroup"));
  for (std::string line; std::getline(in, line);) {
    // The key may stand anywhere in the line, since a v1 hierarchy's number varies: ":memory:"
    // finds "4:memory:/a" as well as "9:memory:/a".
    if (line.find(key) != std::string::npos) return line;
  }
  return "";
}

// Refuses clone3 with ENOSYS for this (forked test) process and its children,
// as a container's default filter does.
bool RefuseClone3() {
  // Loads the system call number and compares it with clone3. On a match the next statement
  // refuses the call; otherwise one statement is skipped and the call is allowed.
  std::vector<sock_filter> code = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(SYS_clone3), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
  // The no-new-privileges flag comes first because without it the kernel accepts a filter only
  // from a process with CAP_SYS_ADMIN. A filter cannot be removed again, hence the forked process.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

struct LaunchCase {
  const char* name;
  const char* launch;  // __JNI_PROCESS_LAUNCH
  bool refuseClone3;
  bool asNobody;
};

class LaunchIntoCgroupTest : public ::testing::TestWithParam<LaunchCase> {};

TEST_P(LaunchIntoCgroupTest, ChildIsInEveryGroupAndAGroupThatRefusesLeavesNoChild) {
  const LaunchCase& c = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "needs root: making control groups";
  if (access((std::string(kV2) + "/cgroup.procs").c_str(), W_OK) != 0 ||
      access((std::string(kMemory) + "/cgroup.procs").c_str(), W_OK) != 0) {
    GTEST_SKIP() << "no writable v2 and v1 memory hierarchies here";
  }
  // The path after the last colon: "4:memory:/ci" gives "/ci". The v1 test group is made below the
  // test's own group, and the same prefix is expected in the child's line.
  const std::string own =
      GroupLine(getpid(), ":memory:").substr(GroupLine(getpid(), ":memory:").rfind(':') + 1);
  // The process id and the row name keep the directories of concurrent runs and of different rows
  // apart.
  const std::string name = "tolvane-native-test-" + std::to_string(getpid()) + "-" + c.name;
  const std::string v2 = std::string(kV2) + "/" + name;
  const std::string memory = std::string(kMemory) + own + "/" + name;
  const std::string cpuset = "/sys/fs/cgroup/cpuset/" + name;  // no processors: refuses a process
  ASSERT_EQ(0, mkdir(v2.c_str(), 0755));
  ASSERT_EQ(0, mkdir(memory.c_str(), 0755));
  // The cpuset hierarchy is optional. Without it only the start into two groups is checked.
  const bool haveCpuset = mkdir(cpuset.c_str(), 0755) == 0;
  // The launch setting and the filter stay in the forked process. What it saw comes back as text
  // for the expectations below.
  const std::string result = InForkedProcess([&] {
    setenv("__JNI_PROCESS_LAUNCH", c.launch, 1);
    if (c.refuseClone3 && !RefuseClone3()) return std::string("no seccomp filter here");
    std::string out;
    // The order fixes the slots: v2 is 0, memory is 1 and cpuset is 2. With two groups the start
    // must succeed; with three the last one refuses.
    const char* paths[] = {v2.c_str(), memory.c_str(), cpuset.c_str()};
    for (int groups : {2, 3}) {
      if (groups == 3 && !haveCpuset) continue;
      CgroupJoin join;
      int failed = -1;
      if (OpenCgroupJoin(paths, groups, &join, &failed) != 0)
        return "open failed at " + std::to_string(failed);
      Launch launch = Sleeper();
      if (c.asNobody) launch.userName = "nobody";
      StartAdditions additions;
      // Only a pointer is handed over, so join must outlive the start. The refusing slot and its
      // errno are read from it afterwards.
      additions.child.cgroups = &join;
      launch.additions = additions;
      const Started s = Start(launch);
      if (groups == 2) {
        if (s.status != 0)
          out += "start failed: " + std::to_string(s.status) + "/" + std::to_string(s.sysErr) + "\n";
        out += GroupLine(s.pid, "0::") + "\n" + GroupLine(s.pid, ":memory:") + "\n";
        // The child must be gone before the next round, which counts children, and before its
        // groups are removed, which the kernel refuses while a process is in them.
        KillAndWait(s.pid);
      } else {
        out += "refused: status " + std::to_string(s.status) + " errno " + std::to_string(join.failedErrno) +
               " slot " + std::to_string(join.failedSlot) +
               (HasNoChildren() ? " no child" : " a child left") + "\n";
      }
      CloseCgroupJoin(&join);
    }
    return out;
  });
  rmdir(v2.c_str());
  rmdir(memory.c_str());
  if (haveCpuset) rmdir(cpuset.c_str());
  // Comes after the removal of the groups, because skipping returns from the test.
  if (result == "no seccomp filter here") GTEST_SKIP() << result;
  EXPECT_NE(std::string::npos, result.find("0::/" + name + "\n")) << result;
  EXPECT_NE(std::string::npos, result.find(":memory:" + own + "/" + name + "\n")) << result;
  if (haveCpuset) {
    // Errno 28 is ENOSPC, which CgroupFailureStatus turns into 10. Slot 2 is the cpuset group.
    EXPECT_NE(std::string::npos, result.find("refused: status 10 errno 28 slot 2 no child")) << result;
  }
  EXPECT_EQ(std::string::npos, result.find("start failed")) << result;
}

// With "none", every combination of clone3 refusal and user change is run; with "fork", the two
// are run separately.
INSTANTIATE_TEST_SUITE_P(LaunchWays, LaunchIntoCgroupTest,
                         ::testing::Values(LaunchCase{"ParentMemory", "none", false, false},
                                           LaunchCase{"Fork", "fork", false, false},
                                           LaunchCase{"Helper", "none", false, true},
                                           LaunchCase{"ForkAsNobody", "fork", false, true},
                                           LaunchCase{"ParentMemoryWithoutClone3", "none", true, false},
                                           LaunchCase{"ForkWithoutClone3", "fork", true, false},
                                           LaunchCase{"HelperWithoutClone3", "none", true, true}),
                         [](const ::testing::TestParamInfo<LaunchCase>& row) {
                           return std::string(row.param.name);
                         });

}  // namespace
