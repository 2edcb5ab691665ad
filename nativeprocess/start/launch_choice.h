// How a start makes its child, chosen once per start from what the start
// asks and what this process can do (the ways are described in launch.cpp).
// A pure function, so that the choice can be read and tested as a table.
#pragma once

#include <cstdint>

// The way a start made its child.
enum class LaunchWay : uint8_t {
  kSharedMemory,  // a clone in the parent's memory runs the child's steps
  kHelper,        // a clone in the parent's memory execs the start helper
  kFork,          // a fork runs the child's steps
};

// Why it went that way.
enum class LaunchReason : uint8_t {
  kKeepsCredentials,         // the default: the child keeps the server's user and groups
  kChangesCredentials,       // a process sharing the server's memory never changes them
  kForkAsked,                // __JNI_PROCESS_LAUNCH=fork
  kHelperLacksCapabilities,  // the helper could not take the server's capabilities
  kHelperUnavailable,        // no helper here (no in-memory file, a policy, no memory)
  kNoWatchdog,               // nothing would time a child in the parent's memory
  kCloneRefused,             // the run-time fall-back: clone would not share the memory
};

// What the choice is made from. ChooseLaunch reads them in this order and
// reads no further than it needs; a caller looks them up in the same order
// and leaves the rest false.
struct LaunchFacts {
  bool forkAsked = false;
  bool changesCredentials = false;
  bool helperTakesCapabilities = false;  // read only for a credential change
  bool helperAvailable = false;          // likewise
  bool watchdogAvailable = false;
};

struct LaunchChoice {
  LaunchWay way;
  LaunchReason reason;
};

constexpr LaunchChoice ChooseLaunch(const LaunchFacts& facts) {
  if (facts.forkAsked) return {LaunchWay::kFork, LaunchReason::kForkAsked};
  if (facts.changesCredentials && !facts.helperTakesCapabilities) {
    return {LaunchWay::kFork, LaunchReason::kHelperLacksCapabilities};
  }
  if (facts.changesCredentials && !facts.helperAvailable) {
    return {LaunchWay::kFork, LaunchReason::kHelperUnavailable};
  }
  if (!facts.watchdogAvailable) return {LaunchWay::kFork, LaunchReason::kNoWatchdog};
  if (facts.changesCredentials) return {LaunchWay::kHelper, LaunchReason::kChangesCredentials};
  return {LaunchWay::kSharedMemory, LaunchReason::kKeepsCredentials};
}

// The way's name, for messages and test names.
constexpr const char* LaunchWayName(LaunchWay way) {
  switch (way) {
    case LaunchWay::kSharedMemory:
      return "shared memory";
    case LaunchWay::kHelper:
      return "helper";
    case LaunchWay::kFork:
      return "fork";
  }
  return "?";
}
