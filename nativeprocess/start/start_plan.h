// The plan of a start, worked out by the parent before it makes the child:
// the user and group ids, the argument vector, the environment the program
// will get and the names the PATH search will try. The child only reads it
// (child_steps.h); the start helper gets it encoded (plan_codec.h).
#pragma once

#include <cstdint>

#include "child/child_steps.h"
#include "common/export.h"

struct StartAdditions;

// Frees an argument vector of GenerateCmdLine: its entry 0 and the array, not
// the shared argument strings. Null is ignored.
NP_EXPORT void FreeCmdLine(char** cmdLine);

// The plan and the arrays the parent made for it, released when the start
// returns.
struct PlanStorage {
  ChildPlan plan;
  // The argument vector: the executable's name, then the caller's arguments.
  char** cmdLine = nullptr;
  char** mergedEnvironment = nullptr;
  // Without envp, for a child that does not fork: the array of environ as
  // the parent saw it right before the start (see CopyEnvironment).
  char** environmentCopy = nullptr;

  PlanStorage() = default;
  PlanStorage(const PlanStorage&) = delete;
  PlanStorage& operator=(const PlanStorage&) = delete;
  ~PlanStorage();
  // Frees the argument vector before the storage goes (with its trace).
  void ReleaseCmdLine() {
    FreeCmdLine(cmdLine);
    cmdLine = nullptr;
  }
};

// Everything a start is asked for, as the record holds it.
struct StartRequest {
  const char* executable;
  char* const* argv;
  char* const* envp;
  const char* workingDirectory;
  int64_t priority;
  char* const* stdHandleFiles;
  int64_t umask;
  const char* groupName;
  const char* userName;
  int32_t processGroup;
  // What the public API's start adds; null for the raw glue's.
  const StartAdditions* additions = nullptr;
};

// Fills the storage's plan for `request`; 0, or the errno of what failed
// (an allocation). A user or group that cannot be looked up is not a failure
// here: the child reports it at the step that needs it.
NP_HIDDEN int PrepareChildPlan(PlanStorage* storage, const StartRequest& request);

// A start that changes the user, the group or the supplementary groups.
inline bool ChangesCredentials(const ChildPlan& plan) {
  return plan.groupName != nullptr || plan.userName != nullptr;
}

// A copy of environ's array (not of its strings) for a child in the
// parent's memory: another thread of the parent may replace or shift the
// array (setenv, unsetenv) while the kernel reads it at the exec, and a
// forked child would have had a copy of its own. Null when there is no
// environment or no memory; the child then reads environ.
NP_HIDDEN char** CopyEnvironment();

// Fills `identity` for a child that is to run as groupName and userName
// (either may be null), reading __JNI_PROCESS_DISABLE_FORCEGROUP as well.
extern "C" NP_HIDDEN void ResolveChildIdentity(const char* groupName, const char* userName,
                                               ChildIdentity* identity);
// The environment a child gets from the inherited entries and envp, with the
// effect of putenv for each envp entry in order: NAME=value replaces the
// first NAME or is appended, NAME alone removes every NAME. A new
// NULL-terminated array of the same strings (nothing copied), freed with
// free(); null when memory ran out.
extern "C" NP_HIDDEN char** MergeChildEnvironment(char* const* inherited, char* const* envp);

#ifdef NP_TESTING
// The argument vector of a start: a copy of `executable` as entry 0, then
// argv's strings (shared, not copied). Null when memory ran out.
NP_PRIVATE char** GenerateCmdLine(char* const* argv, const char* executable);
#endif
