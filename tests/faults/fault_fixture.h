// What every fault test needs: the shim's controls, a guard that arms one
// fault for a scope, a snapshot of the process's resources (descriptors,
// heap, threads, children) to compare after the failure, and the two ways
// the tests run a fault: once around a body (WithFault), and at each call in
// turn (FailEachInTurn). The rows of starts are in start_fault_rows.h.
#pragma once

#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "base/unix_process_logger.h"
#include "fault_shim.h"

namespace faults {

template <typename Fn>
Fn Control(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, name));
}

inline bool ShimLoaded() { return Control<fault_arm_fn>("fault_arm") != nullptr; }

inline long Calls(const char* fn) { return Control<fault_calls_fn>("fault_calls")(fn); }
inline long Injected(const char* fn) { return Control<fault_injected_fn>("fault_injected")(fn); }

// The plan of one armed function; the defaults fail the next call on this
// thread, in this process or any child.
inline fault_plan Plan(int nth, int error, int count = 1) {
  fault_plan p{};
  p.nth = nth;
  p.count = count;
  p.error = error;
  p.where = FAULT_ANYWHERE;
  p.shortLen = -1;
  return p;
}

// Arms one function for the guard's lifetime; the destructor disarms every
// function (tests arm one or two at a time).
class Fault {
 public:
  Fault(const char* fn, const fault_plan& plan) { Arm(fn, plan); }
  Fault(const char* fn, int nth, int error, int count = 1) { Arm(fn, Plan(nth, error, count)); }
  ~Fault() { Control<fault_reset_fn>("fault_reset")(); }
  Fault(const Fault&) = delete;
  Fault& operator=(const Fault&) = delete;

 private:
  static void Arm(const char* fn, const fault_plan& plan) {
    auto arm = Control<fault_arm_fn>("fault_arm");
    if (arm == nullptr) {
      ADD_FAILURE() << "the fault shim is not preloaded (LD_PRELOAD)";
      return;
    }
    if (arm(fn, &plan) != 0) ADD_FAILURE() << "the shim cannot arm " << fn;
  }
};

inline int CountEntries(const char* dir) {
  DIR* d = opendir(dir);
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - (std::string(dir) == "/proc/self/fd" ? 1 : 0);  // opendir's own descriptor
}

// True when this process has no child at all, running or ended: every child
// of a failed start must have been reaped.
inline bool NoChildren() {
  errno = 0;
  return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// Descriptors and threads of this process at one moment.
struct Resources {
  int fds = CountEntries("/proc/self/fd");
  int threads = CountEntries("/proc/self/task");
};

// The threads of this process once those on their way out have gone.
// pthread_join returns when the thread has cleared its id, a moment before
// its task leaves /proc/self/task (under qemu-user, after qemu's own cleanup
// of the thread as well, which a busy machine can stretch to milliseconds);
// such a thread gets up to 2 s.
inline int SettledThreads(int expected) {
  int threads = CountEntries("/proc/self/task");
  for (int i = 0; i < 200 && threads > expected; ++i) {
    usleep(10'000);
    threads = CountEntries("/proc/self/task");
  }
  return threads;
}

// Fails the test when the process holds more than it did at `before`, or
// has a child.
inline void ExpectNothingLeft(const Resources& before, const char* what) {
  const Resources after;
  EXPECT_EQ(before.fds, after.fds) << what << ": descriptors left open";
  EXPECT_EQ(before.threads, SettledThreads(before.threads)) << what << ": threads left running";
  EXPECT_TRUE(NoChildren()) << what << ": a child process was left behind";
}

// Heap blocks that `body` allocated on this thread and did not free, counted
// by the shim (every caller: the library and the C library on its behalf).
template <typename Body>
long BlocksLeft(Body&& body) {
  Control<fault_heap_track_fn>("fault_heap_track")(nullptr);
  body();
  const long live = Control<fault_heap_live_fn>("fault_heap_live")();
  Control<fault_heap_track_fn>("fault_heap_track")(nullptr);
  return live;
}

// The trace lines of `body` on standard output, with debug tracing switched
// on the way a library outside a JVM does it, and the heap blocks it left.
struct Traced {
  std::string out;
  long blocksLeft;
};

template <typename Body>
Traced Trace(Body&& body) {
  setenv("__JNI_PROCESS_DEBUG", "1", 1);
  process_log_init_dbg(nullptr);
  fflush(stdout);
  testing::internal::CaptureStdout();
  const long left = BlocksLeft([&] {
    body();
    fflush(stdout);
  });
  return {testing::internal::GetCapturedStdout(), left};
}

// One fault armed around `body`, traced as Trace does: the trace lines, the
// heap blocks left, and how often the fault struck.
struct Faulted {
  std::string out;
  long blocksLeft;
  long injected;
};

template <typename Body>
Faulted WithFault(const char* fn, const fault_plan& plan, Body&& body) {
  long injected = 0;
  Traced traced = Trace([&] {
    const Fault fault(fn, plan);
    body();
    injected = Injected(fn);
  });
  return {std::move(traced.out), traced.blocksLeft, injected};
}

// Fails the 1st, then the 2nd, ... call of `fn` that `body` makes (`plan`
// with its nth set), one run of `body` each, until a run meets no call left
// to fail or `limit` runs are made. No run may leave a heap block; `check(nth)`
// checks the outcome of each. Returns the number of runs that met the fault.
template <typename Body, typename Check>
int FailEachInTurn(const char* fn, fault_plan plan, int limit, Body&& body, Check&& check) {
  int failed = 0;
  for (int nth = 1; nth < limit; ++nth) {
    plan.nth = nth;
    long injected = 0;
    const long left = BlocksLeft([&] {
      const Fault fault(fn, plan);
      body();
      injected = Injected(fn);
    });
    EXPECT_EQ(0, left) << fn << " #" << nth << ": heap blocks left allocated";
    check(nth);
    if (injected == 0) break;
    ++failed;
  }
  return failed;
}

}  // namespace faults
