// What the public API's start adds to the record's attributes, through the
// whole start (the plan, the launch, the child's steps, the start helper for
// a child of another user): descriptors at chosen numbers, a new session, a
// whole environment, argv[0]; and the start time-out with descriptors to
// place. The suite runs once per way of making a child (native., native-fork.).
#include <gtest/gtest.h>

#include "privilege.h"
#include "unix_process_test_support.h"

namespace {

using namespace spawn_test;

struct UserCase {
  const char* name;
  std::optional<std::string> user;
};

std::ostream& operator<<(std::ostream& out, const UserCase& c) { return out << c.name; }

class AdditionsTest : public ::testing::TestWithParam<UserCase> {};

TEST_P(AdditionsTest, ChildGetsEveryAddition) {
  if (GetParam().user) SKIP_UNLESS_ROOT("starts a child as another user");
  TempDir dir;
  int pipeEnds[2];
  ASSERT_EQ(0, pipe2(pipeEnds, O_CLOEXEC));
  const int file = open((dir / "f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  const std::vector<PlacedDescriptor> placed{
      {1, pipeEnds[1]}, {2, ChildsOwn(1)}, {3, file}, {1000, pipeEnds[1]}};
  Launch launch = Sleeper();
  launch.userName = GetParam().user;
  launch.envp = Names{"ONLY=1", "PATH=/nowhere"};
  StartAdditions additions;
  additions.child.descriptors = placed;
  additions.child.newSession = true;
  additions.replaceEnvironment = true;
  additions.argv0 = "renamed";
  launch.additions = additions;
  // The start helper's in-memory file stays open once made: counted after
  // a first start.
  Launch first;
  first.userName = launch.userName;
  WaitExit(Start(first).pid);
  const std::set<int> before = OpenDescriptors(getpid());
  const Started started = Start(launch);
  ASSERT_EQ(PROC_SUCCESS, started.status) << "sysErr " << started.sysErr;
  EXPECT_EQ(before, OpenDescriptors(getpid())) << "the start left a descriptor open";

  const std::set<int> expected{0, 1, 2, 3, 1000};
  std::set<int> fds = OpenDescriptors(started.pid);
  for (int i = 0; i < 300 && fds != expected; ++i) {
    usleep(10000);
    fds = OpenDescriptors(started.pid);
  }
  EXPECT_EQ(expected, fds);
  const std::string proc = "/proc/" + std::to_string(started.pid);
  EXPECT_EQ(Link("/proc/self/fd/" + std::to_string(pipeEnds[1])), Link(proc + "/fd/1"));
  EXPECT_EQ(Link(proc + "/fd/1"), Link(proc + "/fd/2"));
  EXPECT_EQ(Link(proc + "/fd/1"), Link(proc + "/fd/1000"));
  EXPECT_EQ(dir / "f", Link(proc + "/fd/3"));
  EXPECT_EQ(started.pid, getsid(started.pid));
  EXPECT_EQ((Names{"ONLY=1", "PATH=/nowhere"}), Environment(started.pid));
  EXPECT_EQ(std::string("renamed\0"
                        "60\0",
                        11),
            ReadFile(proc + "/cmdline"));
  KillAndWait(started.pid);
  close(pipeEnds[0]);
  close(pipeEnds[1]);
  close(file);
}

INSTANTIATE_TEST_SUITE_P(Users, AdditionsTest,
                         ::testing::Values(UserCase{"ServersUser", std::nullopt},
                                           UserCase{"Nobody", "nobody"}),
                         [](const auto& test) { return std::string(test.param.name); });

// A whole environment that is empty, and a bare name: the search goes along
// the default path, as execvp's does without PATH.
TEST(Additions, EmptyEnvironmentAndADefaultSearch) {
  Launch launch;
  launch.executable = "sleep";
  launch.argv = Names{"60"};
  launch.envp = Names{};
  StartAdditions additions;
  additions.replaceEnvironment = true;
  launch.additions = additions;
  const Started started = Start(launch);
  ASSERT_EQ(PROC_SUCCESS, started.status) << "sysErr " << started.sysErr;
  const std::string proc = "/proc/" + std::to_string(started.pid);
  std::string cmdline;
  for (int i = 0; i < 300 && cmdline != std::string("sleep\0"
                                                    "60\0",
                                                    9);
       ++i) {
    usleep(10000);
    cmdline = ReadFile(proc + "/cmdline");
  }
  EXPECT_EQ(std::string("sleep\0"
                        "60\0",
                        9),
            cmdline);
  EXPECT_EQ("", ReadFile(proc + "/environ"));
  KillAndWait(started.pid);
}

// A child that blocks in its preparation (opening a FIFO nobody writes) with
// descriptors to place is killed at the time-out, and the start leaves no
// descriptor and no child.
TEST(Additions, StartTimeOutWithDescriptorsToPlace) {
  TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
  for (const bool asNobody : {false, true}) {
    if (asNobody && geteuid() != 0) continue;
    const std::string problem = InForkedProcess([&] {
      __start_timeout_second_ms = 5;  // 600 ms
      Checks check;
      int pipeEnds[2];
      if (pipe2(pipeEnds, O_CLOEXEC) != 0) return std::string("pipe failed");
      const std::vector<PlacedDescriptor> placed{{1, pipeEnds[1]}, {7, pipeEnds[1]}};
      Launch launch;
      launch.stdHandleFiles = Redirects{fifo};
      if (asNobody) launch.userName = "nobody";
      StartAdditions additions;
      additions.child.descriptors = placed;
      launch.additions = additions;
      Launch first;
      first.userName = launch.userName;
      WaitExit(Start(first).pid);  // the start helper's file, made once
      const std::set<int> before = OpenDescriptors(getpid());
      const Started started = Start(launch);
      check.Eq(PROC_CREATE_TIMEOUT, started.status, "status");
      check.Eq(ETIMEDOUT, started.sysErr, "sysErr");
      check.True(HasNoChildren(), "children left");
      check.True(before == OpenDescriptors(getpid()), "a descriptor left open");
      return check.failures();
    });
    EXPECT_EQ("", problem) << (asNobody ? "as nobody" : "as the server's user");
  }
}

// A start's own time-out takes the place of the library's (120 s here, the
// second unshortened): the child that blocks in its preparation is ended
// within it, attached or detached, and nothing is left behind.
TEST(Additions, AStartsOwnTimeOutReplacesTheLibrarys) {
  TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
  for (const bool detached : {false, true}) {
    const std::string problem = InForkedProcess([&] {
      Checks check;
      Launch launch;
      launch.stdHandleFiles = Redirects{fifo};
      launch.detached = detached;
      StartAdditions additions;
      additions.startTimeoutMillis = 300;
      launch.additions = additions;
      const int64_t began = MonotonicNanos();
      const Started started = Start(launch);
      const int64_t tookMillis = (MonotonicNanos() - began) / 1'000'000;
      check.Eq(PROC_CREATE_TIMEOUT, started.status, "status");
      check.Eq(ETIMEDOUT, started.sysErr, "sysErr");
      check.True(tookMillis >= 290 && tookMillis < 10'000, "ended within its own time-out");
      check.True(HasNoChildren(), "children left");
      return check.failures();
    });
    EXPECT_EQ("", problem) << (detached ? "detached" : "attached");
  }
}

}  // namespace
