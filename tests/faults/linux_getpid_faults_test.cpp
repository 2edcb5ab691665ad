// Main process id when the probe thread cannot be started.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "base/linux_getpid.h"
#include "fault_fixture.h"

namespace {

using faults::Calls;
using faults::Fault;
using faults::Injected;

// Each test runs in a fresh process, so the cache starts empty here.
TEST(ProbeThreadRefused, AnswersOwnIdCachesNothingAndTriesAgain) {
  ASSERT_TRUE(faults::ShimLoaded());
  const faults::Resources before;
  {
    Fault refused("pthread_create", 1, EAGAIN);
    long left = faults::BlocksLeft([] { EXPECT_EQ(getpid(), linux_getpid()); });
    EXPECT_EQ(1, Injected("pthread_create"));
    EXPECT_EQ(0, left);
    // Nothing was cached: the next call starts a probe again, which now runs.
    EXPECT_EQ(getpid(), linux_getpid());
    EXPECT_EQ(2, Calls("pthread_create"));
    // And that answer is cached: no further probe.
    EXPECT_EQ(getpid(), linux_getpid());
    EXPECT_EQ(2, Calls("pthread_create"));
  }
  faults::ExpectNothingLeft(before, "refused probe thread");
}

TEST(ProbeThreadRefused, EveryRefusalAnswersTheCallersId) {
  ASSERT_TRUE(faults::ShimLoaded());
  Fault refused("pthread_create", 1, EAGAIN, -1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(getpid(), linux_getpid());
  EXPECT_EQ(3, Injected("pthread_create"));
}

}  // namespace
