// The plan of a child in the form the start helper receives it: the helper's
// environment. The first entry holds the numbers, the entries after it the
// strings in a fixed order (see plan_codec.cpp). The environment, not the
// argument vector: a process's arguments are readable by every user
// (/proc/<pid>/cmdline), its environment only by its own user, and the plan
// carries the program's environment.
#pragma once

#include <signal.h>

#include <cstdint>

#include "child/child_steps.h"
#include "common/export.h"

// What the helper needs beyond the plan.
struct HelperStart {
  int writeEnd = -1;
  bool attached = true;
  LocalTrace trace{};
  sigset_t mask{};  // the starting thread's signal mask, restored before the steps
  // The parent's capability sets (capget, version 3: effective, permitted,
  // inheritable of words 0 and 1), which the helper takes on before the
  // steps: its exec gave a root helper every capability of the bounding
  // set, and a forked child would have had the parent's.
  uint32_t capabilities[6] = {};
};

// The helper's environment for `plan`, in one heap block (free() it); null
// when memory ran out. `environment` is what the program gets (null: none).
NP_HIDDEN char** EncodeChildPlan(const ChildPlan& plan, char* const* environment, const HelperStart& start);
// In the helper: fills `plan` and `start` from its environment, allocating
// the arrays the plan points to. False when the environment holds no plan;
// start->writeEnd is then set if the first number could be read.
NP_HIDDEN bool DecodeChildPlan(char* const* helperEnvironment, ChildPlan* plan, HelperStart* start);

// The name the helper's plan entry starts with.
inline constexpr char kPlanEntryName[] = "TOLVANE_START_PLAN=";
