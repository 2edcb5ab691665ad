// The start helper's plan carries the placed descriptors and the new
// session: what is encoded is what the helper decodes, and a placement entry
// that is not well formed is no plan.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "helper/plan_codec.h"

namespace {

// What DecodeChildPlan allocated (the helper never frees it: it execs).
void FreeDecoded(const ChildPlan& plan) {
  free(const_cast<char**>(plan.stdHandleFiles));
  free(plan.cmdLine);
  free(plan.candidates);
  free(plan.environment);
  free(plan.scriptArgv);
  free(const_cast<PlacedDescriptor*>(plan.additions.descriptors.data()));
}

struct Decoded {
  bool ok = false;
  ChildPlan plan;
  HelperStart start;
};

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
}

TEST(PlanCodec, MorePlacementsThanTheChildKeepsAreRefused) {
  char name[] = "true";
  char* cmdLine[] = {name, nullptr};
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
  HelperStart start;
  char** encoded = EncodeChildPlan(plan, nullptr, start);
  ASSERT_NE(nullptr, encoded);
  size_t last = 0;
  while (encoded[last + 1] != nullptr) ++last;
  for (const char* broken : {"3", "3 x", "3 4 5", "3 4x"}) {
    std::vector<char*> copy(encoded, encoded + last + 2);
    std::string text = broken;
    copy[last] = text.data();
    ChildPlan decoded;
    HelperStart decodedStart;
    EXPECT_FALSE(DecodeChildPlan(copy.data(), &decoded, &decodedStart)) << broken;
    FreeDecoded(decoded);
  }
  free(encoded);
}

}  // namespace
