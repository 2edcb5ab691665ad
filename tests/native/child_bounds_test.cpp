// The child's bounds, applied in a forked child of the test: a parent-death
// signal set for a parent that is no longer the one expected ends the child
// at once, one set for the right parent stays in force, and a refused limit
// comes back as the bound that failed and a status of its own.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <functional>

#include "base/status_codes.h"
#include "child/child_bounds.h"

namespace {

// Runs `body` in a forked child, whose exit code it is; the child's wait status.
int InChild(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
  }
  return status;
}

bool HoldsCapability(int cap) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  syscall(SYS_capget, &header, data);
  return (data[cap / 32].effective & (1U << (cap % 32))) != 0;
}

TEST(ChildBounds, ADeathSignalForAParentThatHasGoneEndsTheChildAtOnce) {
  const pid_t self = getpid();
  const int status = InChild([self] {
    ChildBounds bounds;
    bounds.deathSignal = SIGKILL;
    bounds.expectedParent = self + 1;  // as if the server had died and the child been handed on
    int32_t sysErr = 0;
    ChildBoundsAfterCredentials(bounds, LocalTrace{}, &sysErr);
    return 3;  // never reached
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(SIGKILL, WTERMSIG(status));
}

TEST(ChildBounds, ADeathSignalForTheExpectedParentStaysSet) {
  const pid_t self = getpid();
  const int status = InChild([self] {
    ChildBounds bounds;
    bounds.deathSignal = SIGUSR1;
    bounds.expectedParent = self;
    bounds.noNewPrivileges = true;
    int32_t sysErr = 0;
    if (ChildBoundsAfterCredentials(bounds, LocalTrace{}, &sysErr) != PROC_SUCCESS) return 1;
    int signal = 0;
    if (prctl(PR_GET_PDEATHSIG, &signal) != 0 || signal != SIGUSR1) return 2;
    return prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1 ? 0 : 4;
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(ChildBounds, ARefusedLimitNamesItselfAndStopsAtOnce) {
  if (HoldsCapability(CAP_SYS_RESOURCE)) GTEST_SKIP() << "CAP_SYS_RESOURCE held: a hard limit may be raised";
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_max == RLIM_INFINITY) GTEST_SKIP() << "the open-files hard limit is unlimited";
  const int status = InChild([files] {
    ChildBounds bounds;
    bounds.limits[0] = ChildLimit{RLIMIT_CORE, 0, 0};
    bounds.limits[1] = ChildLimit{RLIMIT_NOFILE, 16, files.rlim_max + 1};
    bounds.limits[2] = ChildLimit{RLIMIT_FSIZE, 4096, 4096};
    bounds.limitCount = 3;
    int32_t sysErr = 0;
    const int32_t result = ChildBoundsBeforeCredentials(bounds, LocalTrace{}, &sysErr);
    int32_t bound = -2;
    if (SplitBoundFailure(result, &bound) != PROC_ACCESS_DENIED || bound != RLIMIT_NOFILE) return 1;
    if (sysErr != EPERM) return 2;
    rlimit core{};
    rlimit size{};
    getrlimit(RLIMIT_CORE, &core);
    getrlimit(RLIMIT_FSIZE, &size);
    // The limits before it were set, the one after it was not: the start fails as a whole.
    return core.rlim_max == 0 && size.rlim_cur != 4096 ? 0 : 3;
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(ChildBounds, AStatusWithoutABoundPassesUnchanged) {
  int32_t bound = 5;
  EXPECT_EQ(PROC_INVALID_FILE, SplitBoundFailure(PROC_INVALID_FILE, &bound));
  EXPECT_EQ(-1, bound);
  EXPECT_EQ(PROC_SYSTEM_ERR, SplitBoundFailure(BoundFailure(kBoundDeathSignal, PROC_SYSTEM_ERR), &bound));
  EXPECT_EQ(kBoundDeathSignal, bound);
  EXPECT_EQ(PROC_SUCCESS, SplitBoundFailure(PROC_SUCCESS, nullptr));
}

}  // namespace
