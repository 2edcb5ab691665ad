// The way a start makes its child: the choice as a table of facts, then the
// way a real start took, as the launch reports it.
//
// The starts here begin with "Launch": the sanitizer runs, whose runtimes
// cannot follow a child in the parent's memory, leave them out.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/status_codes.h"
#include "start/exec_outcome.h"
#include "start/launch.h"
#include "start/launch_choice.h"
#include "start/start_helper.h"
#include "unix_process_test_support.h"

namespace {

using spawn_test::TrueLaunch;

struct ChoiceRow {
  const char* name;
  LaunchFacts facts;
  LaunchWay way;
  LaunchReason reason;
};

// Facts: fork asked, credentials change, helper takes the capabilities,
// helper available, watchdog available.
constexpr ChoiceRow kChoices[] = {
    {"Default",
     {false, false, false, false, true},
     LaunchWay::kSharedMemory,
     LaunchReason::kKeepsCredentials},
    {"CredentialsChange",
     {false, true, true, true, true},
     LaunchWay::kHelper,
     LaunchReason::kChangesCredentials},
    // The switch wins over everything, a credential change included.
    {"ForkAsked", {true, false, false, false, true}, LaunchWay::kFork, LaunchReason::kForkAsked},
    {"ForkAskedWithCredentials", {true, true, true, true, true}, LaunchWay::kFork, LaunchReason::kForkAsked},
    // A credential change never shares the memory: without the helper it
    // forks, whatever else holds.
    {"HelperLacksCapabilities",
     {false, true, false, true, true},
     LaunchWay::kFork,
     LaunchReason::kHelperLacksCapabilities},
    {"HelperUnavailable",
     {false, true, true, false, true},
     LaunchWay::kFork,
     LaunchReason::kHelperUnavailable},
    {"HelperLacksBoth",
     {false, true, false, false, false},
     LaunchWay::kFork,
     LaunchReason::kHelperLacksCapabilities},
    // Nothing to time a child in the parent's memory: either way forks.
    {"NoWatchdog", {false, false, false, false, false}, LaunchWay::kFork, LaunchReason::kNoWatchdog},
    {"NoWatchdogWithHelper", {false, true, true, true, false}, LaunchWay::kFork, LaunchReason::kNoWatchdog},
    // What the helper could do does not matter to a start that keeps the
    // credentials.
    {"HelperFactsIgnoredWithoutCredentials",
     {false, false, false, true, true},
     LaunchWay::kSharedMemory,
     LaunchReason::kKeepsCredentials},
};

// Checked by the compiler as well: the choice is a constant expression.
static_assert(ChooseLaunch({}).way == LaunchWay::kFork);
static_assert(ChooseLaunch({false, false, false, false, true}).way == LaunchWay::kSharedMemory);

TEST(LaunchChoice, EveryRowOfFactsGivesItsWayAndReason) {
  for (const ChoiceRow& row : kChoices) {
    const LaunchChoice choice = ChooseLaunch(row.facts);
    EXPECT_EQ(LaunchWayName(row.way), std::string(LaunchWayName(choice.way))) << row.name;
    EXPECT_EQ(static_cast<int>(row.reason), static_cast<int>(choice.reason)) << row.name;
  }
}

// --- the way a start took ----------------------------------------------------

struct UsedRow {
  const char* name;
  const char* launchSwitch;  // __JNI_PROCESS_LAUNCH, or null
  const char* userName;      // a credential change, or null
  LaunchReason reason;
};

class LaunchReportsTheWayUsed : public ::testing::TestWithParam<UsedRow> {
 protected:
  void SetUp() override {
    const char* now = getenv("__JNI_PROCESS_LAUNCH");
    hadSwitch_ = now != nullptr;
    if (hadSwitch_) switch_ = now;
  }
  void TearDown() override {
    if (hadSwitch_) {
      setenv("__JNI_PROCESS_LAUNCH", switch_.c_str(), 1);
    } else {
      unsetenv("__JNI_PROCESS_LAUNCH");
    }
  }

 private:
  bool hadSwitch_ = false;
  std::string switch_;
};

TEST_P(LaunchReportsTheWayUsed, AndTheChildStarts) {
  const UsedRow& row = GetParam();
  if (row.userName != nullptr && geteuid() != 0) GTEST_SKIP() << "needs root: a start as another user";
  LaunchReason expected = row.reason;
  if (expected == LaunchReason::kChangesCredentials && StartHelperDescriptor() == -1) {
    expected = LaunchReason::kHelperUnavailable;  // a policy against in-memory programs
  }
  if (row.launchSwitch != nullptr) {
    setenv("__JNI_PROCESS_LAUNCH", row.launchSwitch, 1);
  } else {
    unsetenv("__JNI_PROCESS_LAUNCH");
  }
  TrueLaunch start;
  ASSERT_TRUE(start.Prepare(row.userName));
  int err = -1;
  const pid_t child = LaunchChild(&start.launch, &start.storage, StartDeadline(), &err);
  ASSERT_GT(child, 0) << err;
  start.ExpectExecdAndEnded(child);
  const SharedLaunch& launch = start.launch;
  EXPECT_EQ(static_cast<int>(expected), static_cast<int>(launch.outcome.used.reason))
      << LaunchWayName(launch.outcome.used.way);
  EXPECT_EQ(ChooseLaunch({row.launchSwitch != nullptr, row.userName != nullptr, true,
                          expected != LaunchReason::kHelperUnavailable, true})
                .way,
            launch.outcome.used.way);
}

INSTANTIATE_TEST_SUITE_P(
    LaunchWays, LaunchReportsTheWayUsed,
    ::testing::Values(UsedRow{"SharedMemory", nullptr, nullptr, LaunchReason::kKeepsCredentials},
                      UsedRow{"Helper", nullptr, "nobody", LaunchReason::kChangesCredentials},
                      UsedRow{"ForkAsked", "fork", nullptr, LaunchReason::kForkAsked},
                      UsedRow{"ForkAskedWithCredentials", "fork", "nobody", LaunchReason::kForkAsked}),
    [](const auto& row) { return row.param.name; });

}  // namespace
