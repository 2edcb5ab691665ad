// What DecodeChildPlan allocated, released: the start helper never frees a
// decoded plan (it execs), the tests and the fuzz target that decode one do.
#pragma once

#include <cstdlib>

#include "helper/plan_codec.h"

inline void FreeDecoded(const ChildPlan& plan) {
  free(const_cast<char**>(plan.stdHandleFiles));
  free(plan.cmdLine);
  free(plan.candidates);
  free(plan.environment);
  free(plan.scriptArgv);
  free(const_cast<PlacedDescriptor*>(plan.additions.descriptors.data()));
}
