// Rows of starts with one fault each, and the one runner of them: a row
// names the start, the function that fails and how (a fault_plan), and what
// the start must then report: status, sysErr, the record's pid and state, a
// trace line. The runner also checks that no descriptor, heap block, thread
// or process of the start is left, beyond the orphans the row expects. The
// starts by fork (start_faults_test) and in the parent's memory
// (launch_faults_test) share it.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "emulation.h"
#include "fault_fixture.h"
#include "start/unix_process.h"
#include "unix_process_test_support.h"

namespace faults {

using spawn_test::Launch;

inline constexpr int kAnyErrno = -1;

struct StartRow {
  const char* name;
  bool detached;
  std::function<Launch()> launch;
  const char* function;
  fault_plan plan;
  int32_t status;
  int32_t sysErr;    // kAnyErrno: not checked
  const char* line;  // a trace line the start must write, or null
  int pid;           // -1 "-1" (a failed fork), 0 "0" (nothing made, or no grandchild id), 1 a real id
  int32_t state;
  int orphans;  // processes that outlive the start and end by themselves
};

inline void PrintTo(const StartRow& row, std::ostream* os) { *os << row.name; }

// The test name of a row: AttachedName or DetachedName.
inline std::string RowName(const ::testing::TestParamInfo<StartRow>& row) {
  return std::string(row.param.detached ? "Detached" : "Attached") + row.param.name;
}

// --- where and how the fault strikes -------------------------------------------

// The allocations made by the library itself, not by the C library on its
// behalf: the library is linked into the test executable.
inline fault_plan FromLibrary(fault_plan plan) {
  plan.callerIn = reinterpret_cast<const void*>(&unix_CreateProcess);
  return plan;
}

inline fault_plan Where(fault_plan plan, int where) {
  plan.where = where;
  return plan;
}
inline fault_plan InChild(fault_plan plan) { return Where(plan, FAULT_CHILD); }
inline fault_plan InIntermediate(fault_plan plan) { return Where(plan, FAULT_FIRST_CHILD); }
inline fault_plan InGrandchild(fault_plan plan) { return Where(plan, FAULT_GRANDCHILD); }
inline fault_plan InParent(fault_plan plan) { return Where(plan, FAULT_PARENT); }

// The nth call transfers only `bytes` bytes.
inline fault_plan Short(int nth, int bytes, int where) {
  fault_plan plan = Plan(nth, 0);
  plan.shortLen = bytes;
  plan.where = where;
  return plan;
}

// The child's first call answers `result` without doing anything.
inline fault_plan FakeDup(int result) {
  fault_plan plan = InChild(Plan(1, 0));
  plan.fakeResult = result;
  return plan;
}

// --- the starts ------------------------------------------------------------------

inline Launch True() { return Launch{}; }

inline Launch Missing() {
  Launch l;
  l.executable = "/nonexistent/program";
  return l;
}

inline Launch WithGroup() {
  Launch l;
  l.groupName = "daemon";
  return l;
}

inline Launch WithUser() {
  Launch l;
  l.userName = "daemon";
  return l;
}

inline Launch InDirectory() {
  Launch l;
  l.workingDirectory = "/tmp";
  return l;
}

inline Launch StdinNamed() {
  Launch l;
  l.stdHandleFiles = spawn_test::Redirects{std::string("/dev/null"), std::nullopt, std::nullopt};
  return l;
}

inline Launch NoRedirects() {
  Launch l;
  l.stdHandleFiles = spawn_test::Redirects{std::nullopt, std::nullopt, std::nullopt};
  return l;
}

inline Launch Detached(Launch l) {
  l.detached = true;
  return l;
}

// An attached start leaves no orphan.
inline StartRow Attached(const char* name, std::function<Launch()> launch, const char* fn, fault_plan plan,
                         int32_t status, int32_t sysErr, const char* line, int pid, int32_t state) {
  return StartRow{name, false, std::move(launch), fn, plan, status, sysErr, line, pid, state, 0};
}

inline StartRow DetachedRow(const char* name, std::function<Launch()> launch, const char* fn, fault_plan plan,
                            int32_t status, int32_t sysErr, const char* line, int pid, int32_t state,
                            int orphans) {
  return StartRow{name,  true,   [launch] { return Detached(launch()); }, fn, plan, status, sysErr, line, pid,
                  state, orphans};
}

// --- the runner ------------------------------------------------------------------

// Reaps `expected` processes that ended on their own (detached grandchildren
// come to this process, a subreaper), waiting up to 10 s for them.
inline int ReapOrphans(int expected) {
  int reaped = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (reaped < expected && std::chrono::steady_clock::now() < deadline) {
    if (waitpid(-1, nullptr, WNOHANG) > 0) {
      ++reaped;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return reaped;
}

// Runs one row with the children made the way `launchWay` names
// (__JNI_PROCESS_LAUNCH: "fork", or "none" for the default way).
inline void RunStartRow(const StartRow& row, const char* launchWay) {
  ASSERT_TRUE(ShimLoaded());
  setenv("__JNI_PROCESS_LAUNCH", launchWay, 1);
  const Launch launch = row.launch();
  // Only a root parent clears the supplementary groups, and only it gets past
  // the group change to the user's.
  if (std::string_view(row.function) == "setgroups" || std::string_view(row.function) == "setuid") {
    SKIP_UNLESS_ROOT("the row's step is reached by a root parent only");
  }
  // Orphaned grandchildren come here, not to PID 1, which does not reap. An
  // attached start leaves no orphan and runs under an emulator without it.
  if (launch.detached) SKIP_UNDER_EMULATION(kEmulatorHasNoSubreaper);
  if (TestEmulator() == nullptr) {
    ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
  }
  // The first starts and lookups load what the C library keeps for good (its
  // user and group database modules), and have the shim find the functions
  // it wraps.
  getgrnam("daemon");
  getpwnam("daemon");
  spawn_test::Start(Launch{});
  ReapOrphans(1);
  if (launch.detached) {
    spawn_test::Start(Detached(Launch{}));
    ReapOrphans(1);
  }
  const Resources before;

  spawn_test::Started started{};
  const Faulted run = WithFault(row.function, row.plan, [&] { started = spawn_test::Start(launch); });
  EXPECT_GE(run.injected, 1) << "the fault was never met";
  EXPECT_EQ(row.status, started.status);
  if (row.sysErr != kAnyErrno) {
    EXPECT_EQ(row.sysErr, started.sysErr);
  }
  EXPECT_EQ(row.state, started.state);
  if (row.pid == 1) {
    EXPECT_GT(started.pid, 0);
  } else {
    EXPECT_EQ(row.pid, started.pid);
  }
  if (row.line != nullptr) {
    EXPECT_NE(std::string::npos, run.out.find(row.line)) << run.out;
  }
  EXPECT_EQ(0, run.blocksLeft) << "heap blocks of the start left allocated";

  // A child that started its program is supervision's to reap; every other
  // process of a failed start must be gone already.
  if (!row.detached && row.status == PROC_SUCCESS) {
    EXPECT_EQ(0, spawn_test::WaitExit(started.pid));
  }
  EXPECT_EQ(row.orphans, ReapOrphans(row.orphans));
  ExpectNothingLeft(before, row.name);
}

}  // namespace faults
