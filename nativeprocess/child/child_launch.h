// What a child of the launch runs first, between its making and the child's
// steps (or the start helper's exec). Like the steps, this code runs in a
// child that may share the parent's memory or be a fork of a threaded JVM:
// it makes only system calls, and the build checks its undefined symbols
// against the same allow-list (tests/child_symbols).
#pragma once

#include "start/shared_launch.h"

// The child made in the parent's memory (clone's start routine, argument: the
// SharedLaunch): the start helper's exec, or the child's steps.
NP_HIDDEN int RunSharedMemoryChild(void* argument);
// The intermediate child of a detached start made in the parent's memory: it
// makes the grandchild the same way and reports its id.
NP_HIDDEN int RunSharedMemoryIntermediate(void* argument);
// The child made by fork: it has a copy of everything. It is made with
// every signal blocked; it resets the handlers it copied, then takes `mask`
// (the starting thread's). An attached one joins its control groups then
// (`madeInCgroup`: clone3 made it in the v2 one).
[[noreturn]] NP_HIDDEN void RunForkedChild(const ChildPlan& plan, int writeEnd, bool attached,
                                           const LocalTrace& state, const sigset_t* mask,
                                           bool madeInCgroup = false);
// The intermediate child of a detached start made by fork (with every signal
// blocked, which it keeps): it resets the handlers it copied, forks the
// grandchild and reports its id.
[[noreturn]] NP_HIDDEN void RunIntermediateChild(const SharedLaunch& launch);
