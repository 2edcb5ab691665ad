// Process descriptors, the epoll set and /proc/<pid>/stat, on real children.
#include "supervise/reaper.h"

#include "emulation.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A child that exits with code after pausing for the given time.
pid_t Child(int code, std::chrono::milliseconds pause = 0ms) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (pause.count() > 0) usleep(static_cast<useconds_t>(pause.count() * 1000));
    _exit(code);
  }
  return pid;
}

pid_t Sleeper() {
  const pid_t pid = fork();
  if (pid == 0) {
    for (;;) pause();
  }
  return pid;
}

int OpenOrSkip(pid_t pid) {
  const int fd = reaper_pidfd_open(pid);
  return fd;
}

// Collects by descriptor once the process has ended (polling, as the reaper
// would after its epoll wake-up).
int64_t CollectEnded(int fd, pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    const int64_t r = reaper_collect(fd, pid);
    if (r != kReaperNotEnded) return r;
    std::this_thread::sleep_for(10ms);
  }
  return kReaperNotEnded;
}

TEST(Reaper, CollectTellsAnExitFromASignalAndRunningFromEnded) {
  struct Case {
    bool byDescriptor;
  };
  for (const Case c : {Case{true}, Case{false}}) {
    SCOPED_TRACE(c.byDescriptor ? "by descriptor" : "by id");
    const pid_t exits = Child(9);
    const pid_t killed = Sleeper();
    const int exitsFd = c.byDescriptor ? OpenOrSkip(exits) : -1;
    const int killedFd = c.byDescriptor ? OpenOrSkip(killed) : -1;
    if (c.byDescriptor && (exitsFd == -ENOSYS || killedFd == -ENOSYS))
      GTEST_SKIP() << "no process descriptors";
    EXPECT_EQ(kReaperNotEnded, reaper_collect(killedFd, killed));
    ASSERT_EQ(0, reaper_signal(killedFd, killed, SIGKILL));
    const int64_t exitStatus = CollectEnded(exitsFd, exits);
    const int64_t killStatus = CollectEnded(killedFd, killed);
    ASSERT_GE(exitStatus, 0);
    ASSERT_GE(killStatus, 0);
    EXPECT_TRUE(WIFEXITED(exitStatus));
    EXPECT_EQ(9, WEXITSTATUS(exitStatus));
    EXPECT_TRUE(WIFSIGNALED(killStatus));
    EXPECT_EQ(SIGKILL, WTERMSIG(killStatus));
    // Collected once: a second collection finds no child.
    EXPECT_EQ(-ECHILD, reaper_collect(exitsFd, exits));
    if (exitsFd >= 0) close(exitsFd);
    if (killedFd >= 0) close(killedFd);
  }
}

TEST(Reaper, ADescriptorOfACollectedChildSignalsNothing) {
  const pid_t pid = Child(0);
  const int fd = reaper_pidfd_open(pid);
  if (fd == -ENOSYS) GTEST_SKIP() << "no process descriptors";
  ASSERT_GE(fd, 0);
  ASSERT_GE(CollectEnded(fd, pid), 0);
  // Whatever process gets the id next, the descriptor stands for this one.
  EXPECT_EQ(-ESRCH, reaper_signal(fd, pid, SIGKILL));
  EXPECT_EQ(-ESRCH, reaper_signal(fd, pid, 0));
  close(fd);
}

TEST(Reaper, WithSigchldIgnoredTheKernelCollectsAndTheStatusIsGone) {
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(0, sigaction(SIGCHLD, &ignore, &old));
  const pid_t pid = Child(0, 50ms);
  const int fd = reaper_pidfd_open(pid);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(-ECHILD, reaper_collect(fd, pid));
  sigaction(SIGCHLD, &old, nullptr);
  if (fd >= 0) close(fd);
}

TEST(Reaper, TheSetReportsTheTokenOfAnEndedProcess) {
  int wake = -1;
  const int epfd = reaper_create(&wake);
  ASSERT_GE(epfd, 0);
  const pid_t pid = Child(0, 100ms);
  const int fd = reaper_pidfd_open(pid);
  if (fd == -ENOSYS) {
    waitpid(pid, nullptr, 0);
    GTEST_SKIP() << "no process descriptors";
  }
  ASSERT_EQ(0, reaper_watch(epfd, fd, 42));
  EXPECT_EQ(0, reaper_await_end(fd, 10)) << "running";
  std::array<int64_t, 8> tokens{};
  EXPECT_EQ(0, reaper_wait(epfd, wake, tokens.data(), 8, 10)) << "running: nothing to report";
  ASSERT_EQ(1, reaper_wait(epfd, wake, tokens.data(), 8, 5000));
  EXPECT_EQ(42, tokens[0]);
  EXPECT_EQ(1, reaper_await_end(fd, 0)) << "ended";
  EXPECT_GE(reaper_collect(fd, pid), 0);
  // A wake-up is token 0, drained so that the next wait blocks again.
  ASSERT_EQ(0, reaper_wake(wake));
  close(fd);
  ASSERT_EQ(1, reaper_wait(epfd, wake, tokens.data(), 8, 1000));
  EXPECT_EQ(0, tokens[0]);
  EXPECT_EQ(0, reaper_wait(epfd, wake, tokens.data(), 8, 10));
  // Every wake-up is reported, not just the first.
  ASSERT_EQ(0, reaper_wake(wake));
  EXPECT_EQ(1, reaper_wait(epfd, wake, tokens.data(), 8, 1000));
  close(wake);
  close(epfd);
}

// An ended process stays readable until it is collected and its descriptor
// closed; the set reports it once all the same, however often the reaper
// waits meanwhile (a waiting thread may hold the collection back).
TEST(Reaper, TheSetReportsAnEndedProcessOnceUntilWatchedAgain) {
  int wake = -1;
  const int epfd = reaper_create(&wake);
  ASSERT_GE(epfd, 0);
  const pid_t pid = Child(3);
  const int fd = reaper_pidfd_open(pid);
  if (fd == -ENOSYS) {
    waitpid(pid, nullptr, 0);
    GTEST_SKIP() << "no process descriptors";
  }
  ASSERT_EQ(0, reaper_watch(epfd, fd, 7));
  std::array<int64_t, 8> tokens{};
  int reports = 0;
  for (int i = 0; i < 5; ++i) {
    const int n = reaper_wait(epfd, wake, tokens.data(), 8, i == 0 ? 5000 : 20);
    ASSERT_GE(n, 0);
    reports += n;
  }
  EXPECT_EQ(1, reports) << "an ended process reported again and again";
  EXPECT_EQ(1, reaper_await_end(fd, 0)) << "still readable: not collected";
  // Watched again (a waiter left without the end), it is reported again, once.
  ASSERT_EQ(0, reaper_unwatch(epfd, fd));
  ASSERT_EQ(0, reaper_watch(epfd, fd, 7));
  reports = 0;
  for (int i = 0; i < 3; ++i) reports += reaper_wait(epfd, wake, tokens.data(), 8, 20);
  EXPECT_EQ(1, reports);
  EXPECT_EQ(3 << 8, reaper_collect(fd, pid));
  close(fd);
  close(wake);
  close(epfd);
}

TEST(Reaper, StatGivesStateAndStartTimeAndNoProcessForAFreeId) {
  char state = 0;
  int64_t start = -1;
  ASSERT_EQ(0, reaper_stat(getpid(), &state, &start));
  // qemu-user makes up its own /proc/self/stat, with most fields 0; the
  // kernel's is read for every other process, as for the forked child below.
  if (TestEmulator() == nullptr) {
    EXPECT_EQ('R', state);
    EXPECT_GT(start, 0);
    EXPECT_LE(start, reaper_boot_ticks());
  }
  const pid_t zombie = Child(0);
  // Until the kernel shows it ended (slow under a sanitizer or a loaded machine).
  for (int i = 0; i < 500 && reaper_stat(zombie, &state, &start) == 0 && state != 'Z'; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(0, reaper_stat(zombie, &state, &start));
  EXPECT_EQ('Z', state);
  waitpid(zombie, nullptr, 0);
  EXPECT_EQ(-ESRCH, reaper_stat(zombie, &state, &start));
  EXPECT_EQ(-EINVAL, reaper_stat(0, &state, &start));
  // Never a group or every process.
  EXPECT_EQ(-EINVAL, reaper_signal(-1, 0, 0));
  EXPECT_EQ(-EINVAL, reaper_signal(-1, -1, 0));
  EXPECT_EQ(-EINVAL, reaper_signal_group(1, 0));
}

}  // namespace
