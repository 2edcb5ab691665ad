// Main process id: caching, the reset after fork, and the status-line parser.
#include "base/linux_getpid.h"
#include "forked_body.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

extern pthread_mutex_t __linux_pid_determine_mutex;

namespace {

TEST(LinuxGetpid, EqualsGetpidInEveryThread) {
  EXPECT_EQ(getpid(), linux_getpid());
  int32_t fromThread = 0;
  std::thread t([&] { fromThread = linux_getpid(); });
  t.join();
  EXPECT_EQ(getpid(), fromThread);
}

// Runs body in a forked child under a 10 s alarm, bounded by wall time
// (RunForked); returns its exit status (or the signal + 128 that ended it).
int InChild(int (*body)()) {
  return spawn_test::RunForked([body](int) { return body(); }, 10).status;
}

TEST(LinuxGetpid, ResetInForkedChildGivesTheChildsId) {
  linux_getpid();  // parent's id cached
  EXPECT_EQ(0, InChild([] {
              linux_reset_pid();
              return linux_getpid() == getpid() && getpid() != getppid() ? 0 : 1;
            }));
}

TEST(LinuxGetpid, ChildFindsTheLockFreeAlthoughAnotherThreadHeldItAtFork) {
  std::atomic<bool> locked{false}, release{false};
  std::thread holder([&] {
    pthread_mutex_lock(&__linux_pid_determine_mutex);
    locked = true;
    while (!release) std::this_thread::yield();
    pthread_mutex_unlock(&__linux_pid_determine_mutex);
  });
  while (!locked) std::this_thread::yield();
  // Without the fork handler the child would block here until the alarm.
  const int result = InChild([] {
    linux_reset_pid();
    return linux_getpid() == getpid() ? 0 : 1;
  });
  release = true;
  holder.join();
  EXPECT_EQ(0, result);
}

struct PpidLine {
  const char* line;
  int32_t expected;
};

class PpidLineTest : public ::testing::TestWithParam<PpidLine> {};

TEST_P(PpidLineTest, Parses) { EXPECT_EQ(GetParam().expected, linux_parse_ppid_line(GetParam().line)); }

INSTANTIATE_TEST_SUITE_P(Lines, PpidLineTest,
                         ::testing::Values(PpidLine{"PPid:\t1234\n", 1234}, PpidLine{"PPid:\t1234", 1234},
                                           PpidLine{"PPid:\t12a4\n", 0}, PpidLine{"PPid:\t\n", 0},
                                           PpidLine{"PPid:\t0\n", 0}, PpidLine{"PPid: 1234\n", 0},
                                           PpidLine{"PPid:\t-5\n", 0}));

}  // namespace
