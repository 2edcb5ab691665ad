// Tests that take other users' ids, or need a privilege only root has, skip
// for a plain user with one reason, "needs root: <what for>", so that the
// test command's summary counts them together.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#define SKIP_UNLESS_ROOT(what_for)                                    \
  do {                                                                \
    if (geteuid() != 0) GTEST_SKIP() << "needs root: " << (what_for); \
  } while (false)
