// Whether the native tests run under a user-mode emulator, and a skip for
// the few tests that meet a limit of the emulator rather than of our code.
//
// The ppc64le cross build runs every native test through qemu-user, and the
// emulator command names itself to the emulated program in
// TOLVANE_TEST_EMULATOR (cmake/toolchain-ppc64le.cmake). That is the one
// signal used: the emulator hides itself from the emulated
// program on purpose (uname, /proc/self/exe and /proc/self/maps describe the
// emulated program), so guessing from what the program sees would be fragile.
//
// Limits of qemu-user 7.2 that tests can meet (none of them exists on a real
// ppc64le machine):
// - prctl(PR_SET_CHILD_SUBREAPER) fails with EINVAL: qemu passes only the
//   prctl options it knows to the kernel.
// - A program of the emulated processor cannot be executed from an emulated
//   process without binfmt_misc: execve("/proc/self/exe") fails with ENOEXEC.
//   Host programs (/bin/sh, /bin/sleep) run natively and are fine.
// - /proc/<pid> of another emulated process (a forked child that has not
//   exec'd) shows qemu: exe is qemu-ppc64le, cmdline starts with it. Only
//   the process's own /proc/self and /proc/<own pid> are emulated.
// - Every emulated process runs a thread of qemu's own (its RCU thread),
//   which counts against RLIMIT_NPROC, and qemu starts it anew in every
//   forked child: at the limit that start fails and qemu aborts the child.
// - A child forked while other threads run cannot start a thread: qemu
//   aborts in rcu_read_unlock.
// - clone3 is not implemented (ENOSYS); glibc falls back to clone by itself.
// - setrlimit of RLIMIT_STACK succeeds without effect: qemu keeps the host's
//   stack limits, so an exec's room for arguments and environment (a
//   quarter of the stack limit) cannot be raised.
// - clone with CLONE_VM | CLONE_VFORK (a start in the parent's memory) is
//   carried out as a fork: the child runs on a copy of the memory and the
//   caller goes on at once. The starts still work, as forked ones.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

// The limits as the skips name them.
inline constexpr char kEmulatorHasNoSubreaper[] =
    "prctl(PR_SET_CHILD_SUBREAPER) fails with EINVAL, so orphans go to PID 1 instead of the test's subreaper";
inline constexpr char kEmulatorCopiesForVfork[] =
    "qemu carries out a clone with CLONE_VM | CLONE_VFORK as a fork: the child does not share the caller's "
    "memory";
inline constexpr char kEmulatorShowsItselfInProc[] =
    "/proc/<pid> of another emulated process shows qemu's own state (its signal handlers, its system calls)";
inline constexpr char kEmulatorUsesProcessSlots[] =
    "qemu's own thread in every emulated process counts against RLIMIT_NPROC, and qemu aborts a forked "
    "child that cannot start it";

inline constexpr char kEmulatorKeepsTheStackLimit[] =
    "qemu ignores setrlimit(RLIMIT_STACK), so the room for an exec's arguments and environment cannot be "
    "raised";

inline constexpr char kEmulatorCannotRunTheStartHelper[] =
    "an exec of a program of the emulated processor (the start helper) needs binfmt_misc, which this "
    "machine lacks: a start that changes its credentials forks instead, with one more trace line";

// The emulator the tests run under ("qemu-ppc64le"), or null on a real
// processor.
inline const char* TestEmulator() {
  const char* name = std::getenv("TOLVANE_TEST_EMULATOR");
  return name != nullptr && *name != '\0' ? name : nullptr;
}

// Skips the current test under an emulator; `limit` names the emulator's
// limit that the test meets. For such limits only, never for a fault of ours.
#define SKIP_UNDER_EMULATION(limit)                                                           \
  do {                                                                                        \
    if (const char* emulator_ = TestEmulator()) GTEST_SKIP() << emulator_ << ": " << (limit); \
  } while (0)
