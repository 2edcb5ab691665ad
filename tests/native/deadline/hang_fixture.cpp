// Tests that hang on purpose, for the checks that a hang fails within its
// deadline, names itself and leaves no process behind
// (tests/scripts/check_hang_fixture.sh runs each on its own). Not part of the
// native suite.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include "forked_body.h"

namespace {

// The body and a child of its own that holds the report pipe, as a forked
// child still preparing its start does; the body blocks its alarm, as a
// start does around its clone.
int HangWithAChild(int) {
  if (fork() == 0) {
    for (;;) pause();
  }
  sigset_t alarmOnly;
  sigemptyset(&alarmOnly);
  sigaddset(&alarmOnly, SIGALRM);
  sigprocmask(SIG_BLOCK, &alarmOnly, nullptr);
  for (;;) pause();
}

TEST(HangFixture, ForkedBodyBlockingItsAlarm) {
  const spawn_test::ForkedRun run = spawn_test::RunForked(HangWithAChild, 2);
  EXPECT_FALSE(run.overran) << run.out;
}

TEST(HangFixture, TestThatNeverEnds) {
  // Waits for its body far longer than the test's deadline allows.
  const spawn_test::ForkedRun run = spawn_test::RunForked(HangWithAChild, 1000);
  EXPECT_FALSE(run.overran) << run.out;
}

}  // namespace
