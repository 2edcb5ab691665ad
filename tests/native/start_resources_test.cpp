// Starts under pressure: descriptors and process slots running out,
// descriptor numbers above 1024, many starts in a row and at once, a starting
// thread with blocked signals, and a parent whose standard descriptors are
// closed.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <thread>

#include "emulation.h"
#include "privilege.h"
#include "unix_process_test_support.h"

namespace {

using namespace spawn_test;

// --- Running out of descriptors -----------------------------------------------

// Fills this (forked test) process's descriptor table under a small limit
// and then frees `free` slots.
bool LeaveFreeDescriptors(int free) {
  const rlimit limit{64, 64};
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  std::vector<int> opened;
  for (int fd; (fd = open("/dev/null", O_RDONLY)) != -1;) opened.push_back(fd);
  if (errno != EMFILE || static_cast<int>(opened.size()) < free) return false;
  for (int i = 0; i < free; ++i) {
    close(opened.back());
    opened.pop_back();
  }
  return true;
}

struct ShortageCase {
  const char* name;
  int free;
  bool detached;
  std::optional<Redirects> redirects;
  int32_t status;
  int32_t sysErr;
};

class DescriptorShortageTest : public ::testing::TestWithParam<ShortageCase> {};

TEST_P(DescriptorShortageTest, IsReported) {
  const ShortageCase& c = GetParam();
  const SubreaperRun run = UnderSubreaper([&] {
    if (!LeaveFreeDescriptors(c.free)) return std::string("could not fill the descriptor table");
    Launch launch;
    launch.detached = c.detached;
    launch.stdHandleFiles = c.redirects;
    const Started started = Start(launch);
    Checks check;
    check.Eq(c.status, started.status, "status");
    check.Eq(c.sysErr, started.sysErr, "sysErr");
    if (!c.detached && started.pid > 0) WaitExit(started.pid);
    check.True(HasNoChildren(), "children left");
    return check.failures();
  });
  EXPECT_EQ("", run.result);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DescriptorShortageTest,
    ::testing::Values(
        ShortageCase{"NoRoomForTheOutcomePipe", 1, false, std::nullopt, PROC_SYSTEM_ERR, EMFILE},
        ShortageCase{"NoRoomForTheOutcomePipeDetached", 1, true, std::nullopt, PROC_SYSTEM_ERR, EMFILE},
        // The exec-outcome pipe takes the last two; the pid pipe fails.
        ShortageCase{"NoRoomForThePidPipe", 2, true, std::nullopt, PROC_OUT_OF_FILE_HANDLES, EMFILE},
        // The child lets go of the parent's descriptors before its steps, so
        // a full table in the parent leaves it room for its redirect file.
        ShortageCase{"RoomForTheRedirectFileInTheChild", 2, false, Redirects{"/dev/null"}, PROC_SUCCESS, 0},
        // Nor /dev/null: standard input is closed instead, and that is no failure.
        ShortageCase{"NoRoomForDevNull", 2, false, Redirects{std::nullopt, std::nullopt, std::nullopt},
                     PROC_SUCCESS, 0}),
    [](const auto& row) { return row.param.name; });

// A full descriptor table of the parent no longer reaches the child (it
// lets go of the parent's descriptors first), so /dev/null is taken away
// instead: a private mount namespace with an empty /dev.
TEST(MissingDevNull, StandardInputIsClosedWhenDevNullCannotBeOpened) {
  SKIP_UNLESS_ROOT("a mount namespace of its own");
  const std::string trace = TraceOf([] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev", "tmpfs", 0, nullptr) != 0) {
      printf("\n@@no mount namespace\n");
      return;
    }
    Launch launch = Sleeper();
    launch.stdHandleFiles = Redirects{std::nullopt, std::nullopt, std::nullopt};
    const Started started = Start(launch);
    if (started.status == PROC_SUCCESS) {
      // The program's own start-up may open a file on the free descriptor 0
      // for a moment; only one that stays open counts.
      const std::string stdin = "/proc/" + std::to_string(started.pid) + "/fd/0";
      bool open = true;
      for (int i = 0; i < 300 && open; ++i) {
        open = access(stdin.c_str(), F_OK) == 0;
        if (open) usleep(10000);
      }
      printf("\n@@%s\n", open ? "stdin open" : "stdin closed");
      KillAndWait(started.pid);
    }
  });
  if (trace.find("@@no mount namespace") != std::string::npos) GTEST_SKIP() << "no mount namespace here";
  EXPECT_NE(std::string::npos, trace.find("@@stdin closed")) << trace;
  EXPECT_TRUE(
      Contains(TraceMessages(trace),
               "Failed to open /dev/null for stdin (since no redirect was specified).  The reported error "
               "(errno) was: [2].  Closing stdin instead."))
      << trace;
}

// --- Running out of process slots ---------------------------------------------

// A user of its own with a limit on its processes. The count is per real
// user across the whole system, so every case, and every test process that
// may run the same case at the same time (another build's suite), takes an
// id that nobody else uses.
uid_t LonelyUser(uid_t slot) { return 600000 + static_cast<uid_t>(getpid() % 100000) * 4 + slot; }

struct ForkCase {
  const char* name;
  rlim_t processes;  // allowed processes of the user, this one included
  bool detached;
  int32_t status;
  int32_t sysErr;
  pid_t pid;   // the record's pid afterwards
  uid_t slot;  // which of the test process's own users runs the case
};

class ForkFailureTest : public ::testing::TestWithParam<ForkCase> {
 protected:
  void SetUp() override { SKIP_UNLESS_ROOT("to become a user of its own"); }
};

TEST_P(ForkFailureTest, IsReported) {
  const ForkCase& c = GetParam();
  // Exactly one fork let through needs exact counting of the user's processes.
  if (c.processes > 1) SKIP_UNDER_EMULATION(kEmulatorUsesProcessSlots);
  const SubreaperRun run = UnderSubreaper([&] {
    const uid_t user = LonelyUser(c.slot);
    if (!DropPrivileges(user, user)) return std::string("could not drop privileges");
    // A first start brings up the library's own threads (the watchdog of
    // the starts in the parent's memory), which count as the user's tasks.
    rlim_t processes = c.processes;
    if (processes > 1) {
      const Started warm = Start(Launch{});
      if (warm.pid > 0) WaitExit(warm.pid);
      processes += static_cast<rlim_t>(ThreadCount()) - 1;
    }
    const rlimit limit{processes, processes};
    if (setrlimit(RLIMIT_NPROC, &limit) != 0) return std::string("setrlimit failed");
    Launch launch;
    launch.detached = c.detached;
    const Started started = Start(launch);
    Checks check;
    check.Eq(c.status, started.status, "status");
    check.Eq(c.sysErr, started.sysErr, "sysErr");
    check.Eq(c.pid, started.pid, "record pid");
    check.Eq(1, started.state, "state (untouched)");
    check.True(HasNoChildren(), "children left");
    return check.failures();
  });
  EXPECT_EQ("", run.result);
  EXPECT_TRUE(run.orphans.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ForkFailureTest,
    ::testing::Values(ForkCase{"Attached", 1, false, PROC_OUT_OF_MEMORY, EAGAIN, -1, 0},
                      ForkCase{"DetachedFirstFork", 1, true, PROC_OUT_OF_MEMORY, EAGAIN, 0, 1},
                      // the intermediate child may exist, its child may
                      // not: it sends its fork's errno in place of an id
                      ForkCase{"DetachedSecondFork", 2, true, PROC_SYSTEM_ERR, EAGAIN, 0, 2}),
    [](const auto& row) { return row.param.name; });

// --- Descriptors above 1024 ---------------------------------------------------

// With the soft limit at the hard one and the low descriptors taken, every
// pipe of a start lies above 1024, where select could not watch it. The
// child still closes everything but 0, 1 and 2.
TEST(HighDescriptors, StartsWorkAndTheChildKeepsOnlyItsStandardStreams) {
  const SubreaperRun run = UnderSubreaper([] {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::string("setrlimit failed");
    const int devnull = open("/dev/null", O_RDONLY);
    for (int fd = 3; fd < 1100; ++fd) {
      if (fcntl(fd, F_GETFD) == -1) dup2(devnull, fd);
    }
    const int top = static_cast<int>(limit.rlim_cur) - 1;
    dup2(devnull, top);  // inherited by the child without close-on-exec
    Checks check;
    int32_t fds[2];
    int32_t sysErr = 0;
    check.Eq(PROC_SUCCESS, InitializePipe(fds, &sysErr), "pipe");
    check.True(fds[0] >= 1100 && fds[1] >= 1100, "pipe below 1100: " + std::to_string(fds[0]));
    close(fds[0]);
    close(fds[1]);

    for (const bool detached : {false, true}) {
      Launch launch = Sleeper();
      launch.detached = detached;
      const Started started = Start(launch);
      check.Eq(PROC_SUCCESS, started.status, "status");
      if (started.status == PROC_SUCCESS) {
        check.True(SettledDescriptors(started.pid) == std::set<int>{0, 1, 2},
                   "descriptors besides 0, 1, 2 open");
        kill(started.pid, SIGKILL);
        if (!detached) WaitExit(started.pid);
      }
      Launch missing;
      missing.executable = "/nonexistent/tool";
      missing.detached = detached;
      const Started failed = Start(missing);
      check.Eq(PROC_INVALID_EXECUTABLE, failed.status, "status of a failed start");
      check.Eq(ENOENT, failed.sysErr, "sysErr of a failed start");
    }
    check.True(fcntl(top, F_GETFD) != -1, "the parent's descriptors are left alone");
    return check.failures();
  });
  EXPECT_EQ("", run.result);
}

// --- No leaks -----------------------------------------------------------------

// One start of each kind, in turn; successful children are reaped here.
void StartOneOf(int i, Checks& check) {
  Launch launch;
  int32_t expected = PROC_SUCCESS;
  switch (i % 4) {
    case 0:
      break;
    case 1:
      launch.executable = "/nonexistent/tool";
      expected = PROC_INVALID_EXECUTABLE;
      break;
    case 2:
      launch.workingDirectory = "/nonexistent";
      expected = PROC_INVALID_DIRECTORY;
      break;
    default:
      launch.stdHandleFiles = Redirects{"/nonexistent"};
      expected = PROC_INVALID_FILE;
      break;
  }
  const Started started = Start(launch);
  if (started.status != expected) check.Eq(expected, started.status, "status of start " + std::to_string(i));
  if (started.status == PROC_SUCCESS) WaitExit(started.pid);
}

TEST(NoLeaks, ThousandStartsLeaveNoDescriptorAndNoChild) {
  const std::set<int> before = OpenDescriptors(getpid());
  Checks check;
  for (int i = 0; i < 1000; ++i) StartOneOf(i, check);
  EXPECT_EQ("", check.failures());
  EXPECT_EQ(before, OpenDescriptors(getpid()));
  EXPECT_TRUE(HasNoChildren());
}

TEST(NoLeaks, DetachedStartsLeaveNoDescriptorAndNoChild) {
  SKIP_UNDER_EMULATION(kEmulatorHasNoSubreaper);
  const SubreaperRun run = UnderSubreaper([] {
    const std::set<int> before = OpenDescriptors(getpid());
    Checks check;
    for (int i = 0; i < 200; ++i) {
      Launch launch;
      launch.detached = true;
      if (i % 2 == 1) launch.executable = "/nonexistent/tool";
      const Started started = Start(launch);
      check.Eq(i % 2 == 1 ? PROC_INVALID_EXECUTABLE : PROC_SUCCESS, started.status, "status");
    }
    check.True(before == OpenDescriptors(getpid()), "descriptors differ");
    check.True(HasNoChildren(), "children left");
    return check.failures();
  });
  EXPECT_EQ("", run.result);
  EXPECT_EQ(200u, run.orphans.size());
}

TEST(NoLeaks, SixteenThreadsStartingAtOnce) {
  const std::set<int> before = OpenDescriptors(getpid());
  std::vector<Checks> checks(16);
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([t, &checks] {
      for (int i = 0; i < 40; ++i) StartOneOf(t + i, checks[t]);
    });
  }
  for (auto& thread : threads) thread.join();
  for (const Checks& check : checks) EXPECT_EQ("", check.failures());
  EXPECT_EQ(before, OpenDescriptors(getpid()));
  EXPECT_TRUE(HasNoChildren());
}

// --- Signals ------------------------------------------------------------------

// The JVM's threads block SIGQUIT; the program must not inherit that. Its
// SIGTTOU and SIGTTIN stay ignored.
TEST(ChildSignals, MaskIsEmptyAlthoughTheStartingThreadBlockedSigquit) {
  std::string ownMask, mask, ignored;
  std::thread starter([&] {
    sigset_t quit;
    sigemptyset(&quit);
    sigaddset(&quit, SIGQUIT);
    pthread_sigmask(SIG_BLOCK, &quit, nullptr);
    ownMask = ReadFile("/proc/thread-self/status");
    const Started started = Start(Sleeper());
    if (started.status != PROC_SUCCESS) return;
    mask = StatusField(started.pid, "SigBlk");
    ignored = StatusField(started.pid, "SigIgn");
    KillAndWait(started.pid);
  });
  starter.join();
  ASSERT_NE(std::string::npos, ownMask.find("SigBlk:\t0000000000000004")) << ownMask;
  EXPECT_EQ("0000000000000000", mask);
  const unsigned long bits = std::stoul(ignored, nullptr, 16);
  EXPECT_EQ(1ul << (SIGTTOU - 1), bits & (1ul << (SIGTTOU - 1))) << ignored;
  EXPECT_EQ(1ul << (SIGTTIN - 1), bits & (1ul << (SIGTTIN - 1))) << ignored;
}

// --- A parent without standard descriptors ------------------------------------

// With 0 and 1 closed, the exec-outcome pipe gets exactly those numbers. A
// child that redirects its standard output must not lose its report with
// them, or a failed start would read as a success.
TEST(ClosedStandardDescriptors, FailureIsStillReported) {
  TempDir dir;
  const std::string problem = InForkedProcess([&] {
    close(0);
    close(1);
    Checks check;
    Launch launch;
    launch.executable = "/nonexistent/tool";
    launch.stdHandleFiles = Redirects{std::nullopt, "!" + (dir / "out")};
    const Started failed = Start(launch);
    check.Eq(PROC_INVALID_EXECUTABLE, failed.status, "status");
    check.Eq(ENOENT, failed.sysErr, "sysErr");
    launch.executable = "/bin/echo";
    launch.argv = Names{"ran"};
    const Started started = Start(launch);
    check.Eq(PROC_SUCCESS, started.status, "status of a good start");
    if (started.status == PROC_SUCCESS) WaitExit(started.pid);
    check.Eq(std::string("ran\n"), ReadFile(dir / "out"), "output");
    check.True(HasNoChildren(), "children left");
    return check.failures();
  });
  EXPECT_EQ("", problem);
}

}  // namespace
