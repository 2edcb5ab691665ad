// Fuzz target: the start helper's plan as it decodes it from its
// environment (DecodeChildPlan), under ASan and UBSan. A plan that decodes
// is encoded again from what was decoded and must decode to the same plan:
// the numbers, the placements, the bounds and the strings.
//
// Input: the environment's entries separated by newlines; the first one gets
// the plan entry's name in front.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../native/decoded_plan.h"
#include "helper/plan_codec.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "violated: %s\n", what);
    abort();
  }
}

bool SameText(const char* a, const char* b) {
  return (a == nullptr && b == nullptr) || (a != nullptr && b != nullptr && strcmp(a, b) == 0);
}

bool SameArray(char* const* a, char* const* b) {
  if (a == nullptr || b == nullptr) return a == b;
  size_t i = 0;
  for (; a[i] != nullptr && b[i] != nullptr; ++i) {
    if (strcmp(a[i], b[i]) != 0) return false;
  }
  return a[i] == nullptr && b[i] == nullptr;
}

void CheckSame(const ChildPlan& a, const HelperStart& sa, const ChildPlan& b, const HelperStart& sb) {
  Check(sa.writeEnd == sb.writeEnd && sa.attached == sb.attached, "the start's numbers");
  Check(a.priority == b.priority && a.umask == b.umask && a.processGroup == b.processGroup, "the numbers");
  Check(SameText(a.workingDirectory, b.workingDirectory) && SameText(a.groupName, b.groupName) &&
            SameText(a.userName, b.userName) && SameText(a.executable, b.executable),
        "the strings");
  Check(SameArray(a.cmdLine, b.cmdLine) && SameArray(a.candidates, b.candidates) &&
            SameArray(a.environment, b.environment),
        "the arrays");
  Check(a.additions.newSession == b.additions.newSession, "the new session");
  Check(a.additions.descriptors.size() == b.additions.descriptors.size(), "the placements");
  for (size_t i = 0; i < a.additions.descriptors.size(); ++i) {
    Check(a.additions.descriptors[i].target == b.additions.descriptors[i].target &&
              a.additions.descriptors[i].source == b.additions.descriptors[i].source,
          "a placement");
  }
  const ChildBounds& x = a.additions.bounds;
  const ChildBounds& y = b.additions.bounds;
  Check(x.Any() == y.Any(), "whether bounds are asked");
  if (!x.Any()) return;
  Check(x.limitCount == y.limitCount && x.oomScoreAdjustAsked == y.oomScoreAdjustAsked &&
            x.oomScoreAdjust == y.oomScoreAdjust && x.noNewPrivileges == y.noNewPrivileges &&
            x.ambientAsked == y.ambientAsked && x.ambientCapabilities == y.ambientCapabilities &&
            x.deathSignal == y.deathSignal && x.expectedParent == y.expectedParent,
        "the bounds");
  for (int i = 0; i < x.limitCount; ++i) {
    Check(x.limits[i].resource == y.limits[i].resource && x.limits[i].soft == y.limits[i].soft &&
              x.limits[i].hard == y.limits[i].hard,
          "a limit");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text = kPlanEntryName;
  text.append(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> entries;
  size_t from = 0;
  for (size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1) {
    entries.push_back(text.substr(from, at - from));
  }
  entries.push_back(text.substr(from));
  std::vector<char*> environment;
  for (std::string& e : entries) environment.push_back(e.data());
  environment.push_back(nullptr);

  ChildPlan plan;
  HelperStart start;
  if (!DecodeChildPlan(environment.data(), &plan, &start)) {
    FreeDecoded(plan);
    return 0;
  }
  // Placed descriptors beyond what a start may ask for are refused by the encoder.
  char** encoded = EncodeChildPlan(plan, plan.environment, start);
  if (encoded != nullptr) {
    ChildPlan again;
    HelperStart againStart;
    Check(DecodeChildPlan(encoded, &again, &againStart), "what was encoded decodes");
    CheckSame(plan, start, again, againStart);
    FreeDecoded(again);
    free(encoded);
  }
  FreeDecoded(plan);
  return 0;
}
