// The start helper's plan carries the placed descriptors, the new session
// and the child's bounds: what is encoded is what the helper decodes, and a
// placement or bounds entry that is not well formed is no plan.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "decoded_plan.h"
#include "helper/plan_codec.h"

namespace {

struct Decoded {
  bool ok = false;
  ChildPlan plan;
  HelperStart start;
};

// Encodes plan and decodes it again; ok stays false when either step fails. The encoded array is
// freed before the caller reads d.plan, so the decoded plan must not point into that array.
Decoded RoundTrip(const ChildPlan& plan, char* const* environment) {
  HelperStart start;
  start.writeEnd = 5;
  char** encoded = EncodeChildPlan(plan, environment, start);
  Decoded d;
  if (encoded == nullptr) return d;
  d.ok = DecodeChildPlan(encoded, &d.plan, &d.start);
  free(encoded);
  return d;
}

ChildPlan PlanOfTrue(char** cmdLine) {
  ChildPlan plan;
  plan.executable = "/bin/true";
  plan.cmdLine = cmdLine;
  return plan;
}

TEST(PlanCodec, PlacementsAndNewSessionArriveAsSent) {
  char name[] = "true";
  char* cmdLine[] = {name, nullptr};
  char variable[] = "A=1";
  char* environment[] = {variable, nullptr};
  // Each pair is target, then source: plain moves, a source among the child's own descriptors, a
  // target equal to its source, and a high target.
  const std::vector<PlacedDescriptor> placed{{0, 17}, {1, 18}, {2, ChildsOwn(1)}, {7, 7}, {1000, 2}};
  ChildPlan plan = PlanOfTrue(cmdLine);
  plan.additions.descriptors = placed;
  plan.additions.newSession = true;
  const Decoded d = RoundTrip(plan, environment);
  ASSERT_TRUE(d.ok);
  EXPECT_TRUE(d.plan.additions.newSession);
  ASSERT_EQ(placed.size(), d.plan.additions.descriptors.size());
  for (size_t i = 0; i < placed.size(); ++i) {
    EXPECT_EQ(placed[i].target, d.plan.additions.descriptors[i].target) << i;
    EXPECT_EQ(placed[i].source, d.plan.additions.descriptors[i].source) << i;
  }
  // The environment before the placement entry is the program's, whole.
  ASSERT_NE(nullptr, d.plan.environment);
  EXPECT_STREQ("A=1", d.plan.environment[0]);
  EXPECT_EQ(nullptr, d.plan.environment[1]);
  FreeDecoded(d.plan);
}

TEST(PlanCodec, WithoutAdditionsNothingIsAdded) {
  char name[] = "true";
  char* cmdLine[] = {name, nullptr};
  const Decoded d = RoundTrip(PlanOfTrue(cmdLine), nullptr);
  ASSERT_TRUE(d.ok);
  FreeDecoded(d.plan);
  EXPECT_FALSE(d.plan.additions.newSession);
  EXPECT_TRUE(d.plan.additions.descriptors.empty());
  EXPECT_FALSE(d.plan.additions.bounds.Any());
}

// Every limit at once, unlimited values and the extremes of each number.
ChildBounds EveryBound() {
  ChildBounds b;
  for (int r = 0; r < kLimitCount; ++r) {
    b.limits[r] = ChildLimit{kLimitCount - 1 - r, r % 2 == 0 ? RLIM_INFINITY : uint64_t{1} << (r + 40),
                             r % 3 == 0 ? RLIM_INFINITY : ~uint64_t{0} - 1};
  }
  b.limitCount = kLimitCount;
  b.oomScoreAdjustAsked = true;
  b.oomScoreAdjust = -1000;
  b.noNewPrivileges = true;
  b.ambientAsked = true;
  b.ambientCapabilities = (uint64_t{1} << 10) | (uint64_t{1} << 40) | (uint64_t{1} << 63);
  b.deathSignal = 64;
  b.expectedParent = 4194304;
  return b;
}

void ExpectSameBounds(const ChildBounds& sent, const ChildBounds& got) {
  ASSERT_EQ(sent.limitCount, got.limitCount);
  for (int i = 0; i < sent.limitCount; ++i) {
    EXPECT_EQ(sent.limits[i].resource, got.limits[i].resource) << i;
    EXPECT_EQ(sent.limits[i].soft, got.limits[i].soft) << i;
    EXPECT_EQ(sent.limits[i].hard, got.limits[i].hard) << i;
  }
  EXPECT_EQ(sent.oomScoreAdjustAsked, got.oomScoreAdjustAsked);
  EXPECT_EQ(sent.oomScoreAdjust, got.oomScoreAdjust);
  EXPECT_EQ(sent.noNewPrivileges, got.noNewPrivileges);
  EXPECT_EQ(sent.ambientAsked, got.ambientAsked);
  EXPECT_EQ(sent.ambientCapabilities, got.ambientCapabilities);
  EXPECT_EQ(sent.deathSignal, got.deathSignal);
  EXPECT_EQ(sent.expectedParent, got.expectedParent);
}

TEST(PlanCodec, BoundsArriveAsSentBesideThePlacements) {
  char name[] = "true";
  char* cmdLine[] = {name, nullptr};
  const std::vector<PlacedDescriptor> placed{{0, 17}, {5, 6}};
  ChildPlan plan = PlanOfTrue(cmdLine);
  plan.additions.bounds = EveryBound();
  for (const bool withPlacements : {true, false}) {
    plan.additions.descriptors =
        withPlacements ? std::span<const PlacedDescriptor>(placed) : std::span<const PlacedDescriptor>();
    const Decoded d = RoundTrip(plan, nullptr);
    ASSERT_TRUE(d.ok) << withPlacements;
    ExpectSameBounds(plan.additions.bounds, d.plan.additions.bounds);
    EXPECT_EQ(plan.additions.descriptors.size(), d.plan.additions.descriptors.size());
    FreeDecoded(d.plan);
  }
  // One bound alone is sent as well, and an empty ambient set stays asked.
  ChildBounds death;
  death.deathSignal = 9;
  death.expectedParent = 1;
  ChildBounds noneKept;
  noneKept.ambientAsked = true;
  ChildBounds files;
  files.limits[0] = ChildLimit{RLIMIT_NOFILE, 16, 16};
  files.limitCount = 1;
  for (const ChildBounds& one : {death, noneKept, files}) {
    plan.additions.bounds = one;
    const Decoded d = RoundTrip(plan, nullptr);
    ASSERT_TRUE(d.ok);
    ExpectSameBounds(one, d.plan.additions.bounds);
    FreeDecoded(d.plan);
  }
}

// The plan's last entry (`expected` as encoded) replaced by each of `broken`
// in turn: none is a plan.
void ExpectNoPlanWithLastEntry(const ChildPlan& plan, const char* expected,
                               std::initializer_list<const char*> broken) {
  HelperStart start;
  char** encoded = EncodeChildPlan(plan, nullptr, start);
  ASSERT_NE(nullptr, encoded);
  size_t last = 0;
  while (encoded[last + 1] != nullptr) ++last;
  EXPECT_STREQ(expected, encoded[last]);
  for (const char* entry : broken) {
    std::vector<char*> copy(encoded, encoded + last + 2);
    std::string text = entry;
    copy[last] = text.data();
    ChildPlan decoded;
    HelperStart decodedStart;
    EXPECT_FALSE(DecodeChildPlan(copy.data(), &decoded, &decodedStart)) << entry;
    FreeDecoded(decoded);
  }
  free(encoded);
}

TEST(PlanCodec, ABoundsEntryThatIsNotWellFormedIsNoPlan) {
  char name[] = "true";
  char* cmdLine[] = {name, nullptr};
  ChildPlan plan = PlanOfTrue(cmdLine);
  plan.additions.bounds.noNewPrivileges = true;
  ExpectNoPlanWithLastEntry(
      plan, "0 0 0 1 0 0 0 0",
      {"", "0 0 0 1 0 0 0", "0 0 0 1 0 0 0 0 7", "1 0 0 0 0 0 0 0", "1 0 0 0 0 0 0 0 16 1 1",
       "1 0 0 0 0 0 0 0 -1 1 1", "17 0 0 0 0 0 0 0", "-1 0 0 0 0 0 0 0", "0 0 0 1 0 x 0 0",
       "1 0 0 0 0 0 0 0 7 18446744073709551616 1"});
}

TEST(PlanCodec, ACountBeyondTheEntriesIsNoPlan) {
  // The argument count, then the candidates' and the environment's: negative
  // ones read as huge ones.
  for (const char* counts : {"-1 0 0", "2 0 0", "1 -1 0", "1 0 18446744073709551615"}) {
    std::string numbers =
        std::string(kPlanEntryName) + "5 114688 0 18 0 0 0 0 0 0 0 0 0 0 " + counts + " 0 0 0 0 0 0";
    std::string executable = "/bin/true";
    std::string argument = "true";
    char* environment[] = {numbers.data(), executable.data(), argument.data(), nullptr};
    ChildPlan decoded;
    HelperStart start;
    EXPECT_FALSE(DecodeChildPlan(environment, &decoded, &start)) << counts;
    FreeDecoded(decoded);
  }
}

TEST(PlanCodec, MorePlacementsThanTheChildKeepsAreRefused) {
  char name[] = "true";
  char* cmdLine[] = {name, nullptr};
  // One entry over the limit. The pair 3, 4 encodes on its own in the next test, so its numbers
  // are not what is refused.
  std::vector<PlacedDescriptor> placed(kMaxPlacedDescriptors + 1, PlacedDescriptor{3, 4});
  ChildPlan plan = PlanOfTrue(cmdLine);
  plan.additions.descriptors = placed;
  HelperStart start;
  EXPECT_EQ(nullptr, EncodeChildPlan(plan, nullptr, start));
}

TEST(PlanCodec, APlacementEntryThatIsNotWellFormedIsNoPlan) {
  char name[] = "true";
  char* cmdLine[] = {name, nullptr};
  const std::vector<PlacedDescriptor> placed{{3, 4}};
  ChildPlan plan = PlanOfTrue(cmdLine);
  plan.additions.descriptors = placed;
  ExpectNoPlanWithLastEntry(plan, "3 4", {"3", "3 x", "3 4 5", "3 4x"});
}

}  // namespace

// Each id travels in its own field: the tests' users have equal user and
// group ids, so only ids that all differ show a field read for another.
TEST(PlanCodec, IdentityIdsArriveEachInItsOwnField) {
  char name[] = "true";
  char* cmdLine[] = {name, nullptr};
  char* environment[] = {nullptr};
  struct Case {
    bool userFound, groupFound, forcePrimaryGroup;
    uid_t user;
    gid_t group, primary;
  };
  for (const Case c :
       {Case{true, true, false, 4301, 4302, 4303}, Case{true, false, true, 65534, 0, 4303},
        Case{false, true, false, 0, 4302, 0}, Case{true, true, true, 0xfffffffeU, 1, 0x7fffffffU}}) {
    ChildPlan plan = PlanOfTrue(cmdLine);
    plan.identity.userFound = c.userFound;
    plan.identity.groupFound = c.groupFound;
    plan.identity.forcePrimaryGroup = c.forcePrimaryGroup;
    plan.identity.userId = c.user;
    plan.identity.groupId = c.group;
    plan.identity.userPrimaryGroupId = c.primary;
    const Decoded d = RoundTrip(plan, environment);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(c.userFound, d.plan.identity.userFound) << c.user;
    EXPECT_EQ(c.groupFound, d.plan.identity.groupFound) << c.user;
    EXPECT_EQ(c.forcePrimaryGroup, d.plan.identity.forcePrimaryGroup) << c.user;
    EXPECT_EQ(c.user, d.plan.identity.userId);
    EXPECT_EQ(c.group, d.plan.identity.groupId) << c.user;
    EXPECT_EQ(c.primary, d.plan.identity.userPrimaryGroupId) << c.user;
    FreeDecoded(d.plan);
  }
}
