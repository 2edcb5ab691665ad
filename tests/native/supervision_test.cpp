// Supervision and signalling on real processes: children of the test, and
// processes that are not (grandchildren, another user's processes).
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/unix_process_logger.h"
#include "jni/process_helper.h"
#include "privilege.h"
#include "start/unix_process.h"

namespace {

using namespace std::chrono_literals;

// A record as the creating methods leave it: the pid text, nothing else.
struct Record {
  // The struct owns this record. As a default member initializer it is allocated before the
  // constructor body runs, so the body can write into it at once.
  ProcessRecord* r = unix_AllocateProcessRecord();
  explicit Record(pid_t pid, int32_t state = 0) {
    snprintf(r->pid, sizeof r->pid, "%d", pid);
    r->state = state;
  }
  // The order matters: unix_doneWithProcess still reads the record (its trace names the pid), so
  // the memory may go only afterwards.
  ~Record() {
    unix_doneWithProcess(r);
    free(r);
  }
  ProcessRecord* operator->() const { return r; }
  // A copy would release and free the same record twice.
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
};

// Runs body in a forked child of the test, which ends with _exit(body()).
pid_t Fork(const std::function<int()>& body) {
  // The child leaves through _exit, so it never returns into the test runner, and stdio buffers
  // copied from the parent are not flushed a second time.
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  return pid;
}

// pause comes back after a handled signal, hence the loop: a child whose SIGQUIT handler has run
// goes back to sleep. The int return type merely makes it fit as a body for Fork.
int SleepForever() {
  for (;;) pause();
}

// Looks up to 1000 times with 10 ms between looks, so it gives up after roughly ten seconds. A
// condition that already holds costs no sleep.
bool WaitFor(const std::function<bool()>& condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Ended and not yet collected. The state in /proc is that of the main thread:
// a process whose other threads are still on their way out shows 'Z' before
// its parent can collect it (every process under qemu-user has a thread of
// qemu's own), so a child of ours must also be ready to be waited for.
bool IsZombie(pid_t pid) {
  return WaitFor([pid] {
    if (unix_ReadProcState(pid) != 'Z') return false;
    siginfo_t info{};
    // WNOWAIT leaves the exit status in place for the code under test to collect. WNOHANG makes
    // the call return at once with si_pid 0 while the child is not ready. ECHILD means that the
    // process is not our child, and then the 'Z' from /proc is enough.
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == -1)
      return errno == ECHILD;
    return info.si_pid == pid;
  });
}

// A zombie still answers the null signal, so this turns true only after the parent has collected
// the process. EPERM does not count as gone: it means that a process is there.
bool IsGone(pid_t pid) {
  return WaitFor([pid] { return kill(pid, 0) == -1 && errno == ESRCH; });
}

void KillAndReap(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// An id that no process can have: ids stay below pid_max.
pid_t UnusedPid() {
  std::ifstream in("/proc/sys/kernel/pid_max");
  pid_t max = 0;
  in >> max;
  return max;
}

// Traces to standard output while it lives and hands the lines over.
class TraceCapture {
 public:
  // The variable is set before the log is initialised, so that the initialisation can see it.
  // Standard output can have one gtest capture at a time, so two of these objects must not
  // overlap.
  TraceCapture() {
    setenv("__JNI_PROCESS_DEBUG", "1", 1);
    process_log_init_dbg(nullptr);
    testing::internal::CaptureStdout();
  }
  std::string Stop() {
    // gtest allows the captured text to be fetched once per capture. The flag and the kept text
    // let a test call Stop and the destructor call it again.
    if (!stopped_) text_ = testing::internal::GetCapturedStdout();
    stopped_ = true;
    return text_;
  }
  // Ends the capture even when a failed ASSERT leaves the test early. Removing the variable does
  // not undo flags that are already set, so they are cleared by hand; otherwise later tests would
  // go on tracing.
  ~TraceCapture() {
    Stop();
    unsetenv("__JNI_PROCESS_DEBUG");
    __proc_dbg_enabled = 0;
    __proc_entryexit_enabled = 0;
  }

 private:
  bool stopped_ = false;
  std::string text_;
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes one character after the last hit, so overlapping hits count too: "aa" is
  // found twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Gives the sleeps in the order they were traced: lines with [2], [2] and [1] become {2, 2, 1}.
// The pattern accepts a minus sign, so a negative sleep would show up in the comparison instead of
// being missed.
std::vector<int> SleepLengths(const std::string& trace) {
  static const std::regex line("Time to sleep: \\[(-?\\d+)\\]");
  std::vector<int> out;
  for (std::sregex_iterator it(trace.begin(), trace.end(), line), end; it != end; ++it) {
    out.push_back(std::stoi((*it)[1]));
  }
  return out;
}

// A process that is not a child of the test: the grandchild of an
// intermediate child. It runs until Release(). Its parent reaps it at once,
// or, with reapAtOnce false, only when the fixture ends, so that meanwhile it
// is a zombie that its parent has not collected.
class Grandchild {
 public:
  explicit Grandchild(bool reapAtOnce, int exitCode = 0) {
    // Nothing is written to the first two pipes. Their readers block until the last write end is
    // closed and then read end of file, which serves as the signal to go on. The third pipe
    // carries the grandchild's id.
    int release[2], parentRelease[2], report[2];
    if (pipe(release) != 0 || pipe(parentRelease) != 0 || pipe(report) != 0) abort();
    intermediate_ = fork();
    if (intermediate_ == 0) {
      close(report[0]);
      const pid_t g = fork();
      if (g == 0) {
        // The grandchild has inherited the write end of the pipe it waits on. With its own copy
        // open it would never read end of file.
        close(release[1]);
        close(parentRelease[1]);
        close(report[1]);
        char c;
        while (read(release[0], &c, 1) == -1 && errno == EINTR) {
        }
        _exit(exitCode);
      }
      close(release[0]);
      // The intermediate's copy of this write end must go as well, or Release() in the test would
      // not be the last close and the grandchild would run on.
      close(release[1]);
      close(parentRelease[1]);
      // Only the intermediate learns the id from fork, so it has to pass it on to the test.
      if (write(report[1], &g, sizeof g) != sizeof g) _exit(1);
      close(report[1]);
      // Blocks until the grandchild ends and removes the zombie straight away, which is what lets
      // IsGone succeed. In both modes the intermediate then lives on until the fixture ends.
      if (reapAtOnce) waitpid(g, nullptr, 0);
      char c;
      while (read(parentRelease[0], &c, 1) == -1 && errno == EINTR) {
      }
      if (!reapAtOnce) waitpid(g, nullptr, 0);
      _exit(0);
    }
    close(release[0]);
    close(parentRelease[0]);
    close(report[1]);
    // The test keeps just the two write ends; closing them is what drives both processes.
    release_ = release[1];
    parentRelease_ = parentRelease[1];
    // A short or failed read leaves -1 as the id, which a test can check before it uses the
    // process.
    if (read(report[0], &pid, sizeof pid) != sizeof pid) pid = -1;
    close(report[0]);
  }
  void Release() {
    // The descriptor is set to -1 after closing, so the destructor can call this again after a
    // test has done so.
    if (release_ >= 0) close(release_);
    release_ = -1;
  }
  // The grandchild must be released first: with reapAtOnce the intermediate sits in waitpid for it
  // and does not look at its own pipe before that returns. Closing the second pipe lets the
  // intermediate end, and the last call collects it.
  ~Grandchild() {
    Release();
    close(parentRelease_);
    waitpid(intermediate_, nullptr, 0);
  }
  // A copy would close the same descriptors a second time and wait for the same child.
  Grandchild(const Grandchild&) = delete;
  Grandchild& operator=(const Grandchild&) = delete;

  pid_t pid = -1;

 private:
  pid_t intermediate_ = -1;
  int release_ = -1;
  int parentRelease_ = -1;
};

// ---------------------------------------------------------------------------
// Children that end

enum class End { Exit3, Signal9, Exit0 };
enum class Observe { Ping, Wait, ExitCodeQuery };

// For a child that ended by a signal, exitCode is the plain signal number: 9 for SIGKILL, not a
// shell's 128 + 9.
struct EndCase {
  End end;
  Observe observe;
  int32_t exitCode;
};

class ChildEndTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(ChildEndTest, TheEndIsCollectedOnceWithItsStatus) {
  const EndCase& c = GetParam();
  const pid_t child = Fork([&c] {
    if (c.end == End::Signal9) raise(SIGKILL);
    return c.end == End::Exit3 ? 3 : 0;
  });
  // The child must have ended before the record is asked, because a ping or an exit-code query
  // looks once and does not wait. IsZombie leaves the status uncollected, so the call under test
  // is the one that takes it.
  ASSERT_TRUE(IsZombie(child));
  Record rec(child, 1);
  // 42 here and 77 below are values that the calls would not produce, so a field that was left
  // unwritten shows up in the comparisons.
  rec->exitCode = 42;
  int32_t sysErr = 77;
  switch (c.observe) {
    case Observe::Ping:
      EXPECT_EQ(PROC_SUCCESS, unix_PingProcess(rec.r, &sysErr));
      break;
    case Observe::Wait:
      EXPECT_EQ(PROC_SUCCESS, unix_WaitForProcessTermination(rec.r, &sysErr));
      break;
    case Observe::ExitCodeQuery:
      EXPECT_EQ(PROC_SUCCESS, unix_GetProcessExitCode(rec.r, &sysErr));
      break;
  }
  EXPECT_EQ(0, sysErr);
  EXPECT_EQ(0, rec->state);
  EXPECT_EQ(c.exitCode, rec->exitCode);
  EXPECT_TRUE(IsGone(child)) << "the status was collected";

  // Collected once: later pings only probe, find nothing and keep the code.
  EXPECT_EQ(PROC_SUCCESS, unix_PingProcess(rec.r, &sysErr));
  EXPECT_EQ(0, rec->state);
  EXPECT_EQ(c.exitCode, rec->exitCode);
  EXPECT_EQ(PROC_SUCCESS, unix_GetProcessExitCode(rec.r, &sysErr));
}

// The Exit0 row still proves something: the record's exit code starts at 42, so a 0 afterwards
// must have been stored by the query.
INSTANTIATE_TEST_SUITE_P(Ends, ChildEndTest,
                         ::testing::Values(EndCase{End::Exit3, Observe::Ping, 3},
                                           EndCase{End::Exit3, Observe::Wait, 3},
                                           EndCase{End::Signal9, Observe::Ping, 9},
                                           EndCase{End::Signal9, Observe::Wait, 9},
                                           EndCase{End::Signal9, Observe::ExitCodeQuery, 9},
                                           EndCase{End::Exit0, Observe::ExitCodeQuery, 0}));

TEST(Supervision, RunningChildIsRunningAndKeepsItsExitCode) {
  const pid_t child = Fork(SleepForever);
  // The record starts with state 0 although the child runs, so the 1 expected below has to come
  // from the ping.
  Record rec(child);
  rec->exitCode = 42;
  int32_t sysErr = 77;
  EXPECT_EQ(PROC_SUCCESS, unix_PingProcess(rec.r, &sysErr));
  EXPECT_EQ(0, sysErr);
  EXPECT_EQ(1, rec->state) << "the probe brings even a record that read 0 to running";
  EXPECT_EQ(42, rec->exitCode);
  sysErr = 77;
  EXPECT_EQ(PROC_STILL_ACTIVE, unix_GetProcessExitCode(rec.r, &sysErr));
  EXPECT_EQ(0, sysErr);
  // Adoption also works on a child of the caller, and on a process that another record already
  // describes.
  Record adopted(child);
  EXPECT_EQ(PROC_SUCCESS, unix_AdoptProcess(adopted.r, &sysErr));
  EXPECT_EQ(1, adopted->state);
  KillAndReap(child);
}

// One waitpid alone can collect a child's status. The thread that loses the race must still report
// success, and the shared record must hold the exit code 7 from the winner.
TEST(Supervision, TwoThreadsInTheBlockingWaitBothSucceed) {
  int go[2];
  ASSERT_EQ(0, pipe(go));
  const pid_t child = Fork([&go] {
    // The child drops its own copy of the write end; otherwise the test's close could not end its
    // read.
    close(go[1]);
    char c;
    while (read(go[0], &c, 1) == -1 && errno == EINTR) {
    }
    return 7;
  });
  close(go[0]);
  Record rec(child, 1);
  std::atomic<int> started{0};
  int32_t status[2] = {-1, -1};
  int32_t sysErr[2] = {-1, -1};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value because the loop goes on changing it; each thread writes to
    // its own slot of status and sysErr.
    waiters.emplace_back([&, i] {
      ++started;
      status[i] = unix_WaitForProcessTermination(rec.r, &sysErr[i]);
    });
  }
  while (started < 2) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(200ms);  // both are inside waitpid by now
  // End of file on the pipe lets the child return 7, with both waiters already blocked.
  close(go[1]);
  for (auto& t : waiters) t.join();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(PROC_SUCCESS, status[i]) << "waiter " << i;
    EXPECT_EQ(0, sysErr[i]) << "waiter " << i;
  }
  EXPECT_EQ(0, rec->state);
  EXPECT_EQ(7, rec->exitCode);
}

// ---------------------------------------------------------------------------
// Processes that are not our children

TEST(Supervision, AdoptedProcessIsSeenToEndWithoutAnExitCode) {
  // The exit code 5 is there to be missed: the system hands it to the intermediate parent, so the
  // record must stay at 0.
  Grandchild g(/*reapAtOnce=*/true, /*exitCode=*/5);
  ASSERT_GT(g.pid, 0);
  Record rec(g.pid);
  int32_t sysErr = 77;
  EXPECT_EQ(PROC_SUCCESS, unix_AdoptProcess(rec.r, &sysErr));
  EXPECT_EQ(0, sysErr);
  EXPECT_EQ(1, rec->state);

  g.Release();
  ASSERT_TRUE(IsGone(g.pid));
  // The capture starts after the adoption, so the trace holds nothing but the one ping of the
  // vanished process.
  TraceCapture trace;
  EXPECT_EQ(PROC_SUCCESS, unix_PingProcess(rec.r, &sysErr));
  const std::string out = trace.Stop();
  EXPECT_EQ(0, rec->state);
  EXPECT_EQ(0, rec->exitCode) << "the exit code of a non-child is never learned";
  EXPECT_NE(std::string::npos,
            out.find("Kill [with sig 0] returned: [-1].  Errno: [" + std::to_string(ESRCH)))
      << out;
}

TEST(Supervision, BlockingWaitOnANonChildPollsUntilItIsGone) {
  Grandchild g(/*reapAtOnce=*/true);
  Record rec(g.pid, 1);
  std::thread releaser([&g] {
    std::this_thread::sleep_for(500ms);
    g.Release();
  });
  TraceCapture trace;
  int32_t sysErr = 77;
  EXPECT_EQ(PROC_SUCCESS, unix_WaitForProcessTermination(rec.r, &sysErr));
  const std::string out = trace.Stop();
  releaser.join();
  EXPECT_EQ(0, sysErr);
  EXPECT_EQ(0, rec->state);
  EXPECT_EQ(0, rec->exitCode);
  EXPECT_NE(std::string::npos, out.find("Recieved ECHILD for process (PID): [" + std::to_string(g.pid) + "]"))
      << out;
  // The first ping finds the process alive and a sleep of 2 seconds follows. The process goes
  // after about half a second, so the second ping sees its end: one sleep in all.
  EXPECT_EQ(std::vector<int>{2}, SleepLengths(out)) << out;
}

// The null signal reaches a zombie; a process that ended but that its parent
// has not collected must still count as ended.
TEST(Supervision, ZombieThatIsNotOurChildCountsAsEnded) {
  // The intermediate does not collect the grandchild before the fixture ends, so the process stays
  // a zombie for the whole test.
  Grandchild g(/*reapAtOnce=*/false, /*exitCode=*/4);
  Record rec(g.pid);
  int32_t sysErr = 77;
  ASSERT_EQ(PROC_SUCCESS, unix_AdoptProcess(rec.r, &sysErr));
  ASSERT_EQ(1, rec->state);

  g.Release();
  ASSERT_TRUE(IsZombie(g.pid));
  ASSERT_EQ(0, kill(g.pid, 0)) << "the zombie still answers the null signal";

  EXPECT_EQ(PROC_SUCCESS, unix_PingProcess(rec.r, &sysErr));
  EXPECT_EQ(0, sysErr);
  EXPECT_EQ(0, rec->state);
  EXPECT_EQ(0, rec->exitCode);

  // A fresh record cannot take over a process that has ended. That is an outcome of its own and no
  // system error, so sysErr is set to 0.
  Record again(g.pid);
  EXPECT_EQ(PROC_HAS_EXITED, unix_AdoptProcess(again.r, &sysErr));
  EXPECT_EQ(0, sysErr);

  // Waits return at their first ping instead of polling forever.
  Record waited(g.pid, 1);
  TraceCapture trace;
  EXPECT_EQ(PROC_SUCCESS, unix_WaitForProcessTermination(waited.r, &sysErr));
  // A time-out of -1 means no limit, so this call would hang if the zombie were taken for a
  // running process.
  EXPECT_EQ(PROC_SUCCESS, unix_WaitForProcessTerminationWithTimeout(waited.r, -1, &sysErr));
  const std::string out = trace.Stop();
  EXPECT_EQ(0, waited->state);
  EXPECT_TRUE(SleepLengths(out).empty()) << out;
  EXPECT_NE(std::string::npos, out.find("was not collected by its parent (state [Z])")) << out;
}

TEST(Supervision, ProcStateIsReadAfterTheLastParenthesisOfTheName) {
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  const pid_t child = Fork([&ready] {
    // /proc shows the name in parentheses, here as "(x) Z (y) Z) S". Reading on from the first or
    // second closing parenthesis would give 'Z'; the state stands after the last one. The name has
    // 10 characters and so stays within the 15 that the kernel keeps.
    prctl(PR_SET_NAME, "x) Z (y) Z");
    close(ready[1]);
    return SleepForever();
  });
  // The read below reports end of file only when the child's copy is the last write end left.
  close(ready[1]);
  char c;
  ASSERT_EQ(0, read(ready[0], &c, 1));  // end of file: the name is set
  close(ready[0]);
  // The child still has to get from the close to its pause; before that it could show as running
  // instead of 'S'.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ('S', unix_ReadProcState(child));
  KillAndReap(child);
  EXPECT_EQ(0, unix_ReadProcState(UnusedPid()));
}

TEST(Supervision, AdoptingAnUnusedIdReportsItHasExited) {
  Record rec(UnusedPid());
  int32_t sysErr = 77;
  EXPECT_EQ(PROC_HAS_EXITED, unix_AdoptProcess(rec.r, &sysErr));
  EXPECT_EQ(0, sysErr);
  EXPECT_EQ(0, rec->state);
}

// ---------------------------------------------------------------------------
// Another user's process: started as `nobody`, looked at from a process that
// dropped to `daemon`, which may neither signal nor probe it.

struct Ids {
  uid_t uid;
  gid_t gid;
};

// getpwnam returns a pointer into storage that the next lookup may overwrite, so the two ids are
// copied out at once.
Ids IdsOf(const char* user) {
  const passwd* pw = getpwnam(user);
  if (pw == nullptr) abort();
  return {pw->pw_uid, pw->pw_gid};
}

void BecomeUser(const Ids& ids) {
  // The user id goes last: once it is dropped, the process may no longer change its groups. A
  // failure ends the process with 99, so this belongs in forked children and not in the test
  // process.
  if (setgroups(0, nullptr) != 0 || setgid(ids.gid) != 0 || setuid(ids.uid) != 0) _exit(99);
}

// Runs body in a forked process; it may change its user. What body returns
// comes back through a pipe.
std::vector<int32_t> RunForked(const std::function<std::vector<int32_t>()>& body) {
  int out[2];
  if (pipe(out) != 0) abort();
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    // A failed EXPECT in the child would not reach the test's result. The body therefore returns
    // plain numbers, which the parent compares.
    const std::vector<int32_t> values = body();
    const auto bytes = static_cast<ssize_t>(values.size() * sizeof(int32_t));
    _exit(write(out[1], values.data(), values.size() * sizeof(int32_t)) == bytes ? 0 : 98);
  }
  // The loop below ends when the last write end is closed. That includes copies inherited by
  // processes which body forks, so body must not leave one running.
  close(out[1]);
  std::vector<int32_t> values;
  int32_t v;
  while (read(out[0], &v, sizeof v) == sizeof v) values.push_back(v);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Tells a broken run from a wrong result: 99 means that the change of user failed, 98 that the
  // values were not written completely.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  return values;
}

TEST(OtherUser, ProbeAndSignalsAreRefusedAndReportedAsSuch) {
  SKIP_UNLESS_ROOT("to run processes as nobody and daemon");
  const Ids nobody = IdsOf("nobody");
  const Ids daemonUser = IdsOf("daemon");
  const pid_t target = Fork([&nobody] {
    BecomeUser(nobody);
    return SleepForever();
  });
  // Fork returns before the child has changed its user. The test goes on only when the Uid line in
  // /proc shows the new id.
  ASSERT_TRUE(WaitFor([target, &nobody] {
    std::ifstream in("/proc/" + std::to_string(target) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("Uid:", 0) == 0) return line.find(std::to_string(nobody.uid)) != std::string::npos;
    }
    return false;
  }));

  // Dropping root cannot be undone, so it happens in a process of its own; the test process needs
  // its rights later to probe and kill the target.
  const std::vector<int32_t> got = RunForked([&] {
    BecomeUser(daemonUser);
    std::vector<int32_t> v;
    using Op = int32_t (*)(ProcessRecord*, int32_t*);
    for (Op op : {unix_PingProcess, unix_AdoptProcess, unix_StopProcess, unix_GenerateJVMThreadDump,
                  unix_KillProcess, unix_GetProcessExitCode}) {
      // Each operation gets a fresh record in state 1. The state must stay 1, since a refusal says
      // nothing about whether the process still runs.
      Record rec(target, 1);
      int32_t sysErr = 0;
      v.push_back(op(rec.r, &sysErr));
      v.push_back(sysErr);
      v.push_back(rec->state);
    }
    Record rec(target, 1);
    int32_t sysErr = 0;
    v.push_back(unix_WaitForProcessTerminationWithTimeout(rec.r, 5, &sysErr));
    v.push_back(sysErr);
    return v;
  });
  const std::vector<int32_t> expected = {
      PROC_SYSTEM_ERR,    EPERM, 1,  // ping
      PROC_SYSTEM_ERR,    EPERM, 1,  // adoption
      PROC_SYSTEM_ERR,    EPERM, 1,  // terminate: refused, and not reported as success
      PROC_SYSTEM_ERR,    EPERM, 1,  // thread-dump request: the same
      PROC_ACCESS_DENIED, EPERM, 1,  // kill
      PROC_SYSTEM_ERR,    EPERM, 1,  // exit-code query
      PROC_SYSTEM_ERR,    EPERM,     // wait with time-out: its first ping fails
  };
  EXPECT_EQ(expected, got);
  EXPECT_EQ(0, kill(target, 0)) << "nothing reached the target";
  // A zombie would have passed the null-signal check as well, so its state is looked at too.
  EXPECT_NE('Z', unix_ReadProcState(target));
  KillAndReap(target);
}

// A refused signal to a process that has ended meanwhile is no failure: the
// ping that follows collects the end.
TEST(OtherUser, RefusedSignalToAnEndedChildIsSuccess) {
  SKIP_UNLESS_ROOT("to run processes as nobody and daemon");
  const Ids nobody = IdsOf("nobody");
  const Ids daemonUser = IdsOf("daemon");
  const std::vector<int32_t> got = RunForked([&] {
    std::vector<int32_t> v;
    std::vector<pid_t> children;
    for (int code : {5, 6}) {
      children.push_back(Fork([&nobody, code] {
        BecomeUser(nobody);
        return code;
      }));
    }
    // The right to collect a child depends on being its parent, not on the user. That is why the
    // ping can succeed where the signal is refused.
    BecomeUser(daemonUser);  // still their parent
    using Op = int32_t (*)(ProcessRecord*, int32_t*);
    const Op ops[] = {unix_StopProcess, unix_GenerateJVMThreadDump};
    for (size_t i = 0; i < children.size(); ++i) {
      if (!IsZombie(children[i])) return std::vector<int32_t>{-1};
      Record rec(children[i], 1);
      int32_t sysErr = 77;
      errno = 0;
      // A direct kill first proves the premise: the system really answers EPERM, even for a child
      // that has already ended.
      v.push_back(kill(children[i], SIGTERM) == -1 ? errno : 0);
      v.push_back(ops[i](rec.r, &sysErr));
      v.push_back(sysErr);
      v.push_back(rec->state);
      v.push_back(rec->exitCode);
    }
    return v;
  });
  const std::vector<int32_t> expected = {
      EPERM, PROC_SUCCESS, 0, 0, 5,  // terminate
      EPERM, PROC_SUCCESS, 0, 0, 6,  // thread-dump request
  };
  EXPECT_EQ(expected, got);
}

// ---------------------------------------------------------------------------
// The wait with time-out counts its time as the sum of its sleeps.

enum class Target { RunsOn, EndsAfter300ms, EndsAfter3s, AlreadyEnded };

// Each row gives the exact number of pings and the exact sleeps, both read from the trace, so the
// test checks the course of the wait and not the time it took.
struct TimeoutCase {
  int32_t timeout;
  Target target;
  int32_t status;
  size_t pings;
  std::vector<int> sleeps;
};

class WaitTimeoutTest : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(WaitTimeoutTest, PingsAndSleepsAddUpToTheTimeout) {
  const TimeoutCase& c = GetParam();
  const pid_t child = Fork([&c]() -> int {
    switch (c.target) {
      case Target::RunsOn:
        return SleepForever();
      case Target::EndsAfter300ms:
        usleep(300'000);
        return 1;
      case Target::EndsAfter3s:
        sleep(3);
        return 2;
      case Target::AlreadyEnded:
        return 3;
    }
    return 0;
  });
  if (c.target == Target::AlreadyEnded) {
    ASSERT_TRUE(IsZombie(child));
  }
  Record rec(child, 1);
  int32_t sysErr = 77;
  TraceCapture trace;
  const int32_t status = unix_WaitForProcessTerminationWithTimeout(rec.r, c.timeout, &sysErr);
  const std::string out = trace.Stop();
  EXPECT_EQ(c.status, status);
  EXPECT_EQ(0, sysErr);
  EXPECT_EQ(c.pings, Count(out, "In ping, checking process: [" + std::to_string(child) + "]")) << out;
  EXPECT_EQ(c.sleeps, SleepLengths(out)) << out;
  EXPECT_NE(std::string::npos, out.find("In wait for termination with timeout, check process (PID):  [" +
                                        std::to_string(child) + "]"))
      << out;
  if (!c.sleeps.empty()) {
    EXPECT_NE(std::string::npos,
              out.find("Timeout seconds is: [" + std::to_string(c.timeout) + "].  SLEEP_INTERVAL is: [2]\n"))
        << out;
  }
  if (c.status == PROC_SUCCESS) {
    EXPECT_EQ(0, rec->state);
    // The row that succeeds is the child that ends after 3 seconds, and that child returns 2.
    EXPECT_EQ(2, rec->exitCode);
  } else {
    EXPECT_EQ(1, rec->state);
  }
  KillAndReap(child);
}

// With time-out 5 the wait pings, sleeps 2, pings, sleeps 2, pings and sleeps the remaining 1:
// three pings, and none after the last sleep. With -1 the pings fall at about 0, 2 and 4 seconds,
// and the third finds the child that ended after 3. A time-out of 0 or -5 returns at once.
INSTANTIATE_TEST_SUITE_P(Timeouts, WaitTimeoutTest,
                         ::testing::Values(TimeoutCase{5, Target::RunsOn, PROC_STILL_ACTIVE, 3, {2, 2, 1}},
                                           // the end during the only sleep is not looked at again
                                           TimeoutCase{1, Target::EndsAfter300ms, PROC_STILL_ACTIVE, 1, {1}},
                                           // no look at the process at all, even though it has ended
                                           TimeoutCase{0, Target::AlreadyEnded, PROC_STILL_ACTIVE, 0, {}},
                                           TimeoutCase{-5, Target::AlreadyEnded, PROC_STILL_ACTIVE, 0, {}},
                                           TimeoutCase{-1, Target::EndsAfter3s, PROC_SUCCESS, 3, {2, 2}}));

// ---------------------------------------------------------------------------
// Signals

TEST(Signals, TerminatedChildStaysRunningUntilAPingSeesTheEnd) {
  const pid_t child = Fork(SleepForever);
  Record rec(child, 1);
  int32_t sysErr = 77;
  EXPECT_EQ(PROC_SUCCESS, unix_StopProcess(rec.r, &sysErr));
  EXPECT_EQ(0, sysErr);
  ASSERT_TRUE(IsZombie(child));
  // Sending the signal does not touch the state, even though the child has ended by now; the ping
  // below is what records the end.
  EXPECT_EQ(1, rec->state);
  EXPECT_EQ(PROC_SUCCESS, unix_PingProcess(rec.r, &sysErr));
  EXPECT_EQ(0, rec->state);
  EXPECT_EQ(SIGTERM, rec->exitCode);
}

TEST(Signals, KilledChildEndsWithSignal9) {
  const pid_t child = Fork([] {
    signal(SIGTERM, SIG_IGN);
    return SleepForever();
  });
  Record rec(child, 1);
  int32_t sysErr = 77;
  EXPECT_EQ(PROC_SUCCESS, unix_KillProcess(rec.r, &sysErr));
  EXPECT_EQ(0, sysErr);
  EXPECT_EQ(1, rec->state);
  EXPECT_EQ(PROC_SUCCESS, unix_WaitForProcessTermination(rec.r, &sysErr));
  EXPECT_EQ(SIGKILL, rec->exitCode);
}

// A signal handler receives no context, so the descriptor reaches it through a global. The child
// sets its own copy; the test's copy keeps -1.
sig_atomic_t g_quitPipe = -1;
void OnQuit(int) {
  const char q = 'Q';
  // Both write and _exit may be called inside a signal handler; stdio functions may not.
  if (write(g_quitPipe, &q, 1) < 0) _exit(97);
}

TEST(Signals, ThreadDumpRequestDeliversSigquitAndTheProcessRunsOn) {
  int quit[2];
  ASSERT_EQ(0, pipe(quit));
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  const pid_t child = Fork([&] {
    // The order is essential: first the descriptor for the handler, then the handler, then the
    // close that tells the test to go on. A SIGQUIT before the handler is in place would end the
    // child.
    g_quitPipe = quit[1];
    signal(SIGQUIT, OnQuit);
    close(ready[1]);
    return SleepForever();
  });
  // With the test's write end closed, a child that dies makes the read below return 0 and fail the
  // test instead of blocking it.
  close(quit[1]);
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(0, read(ready[0], &c, 1));
  close(ready[0]);
  Record rec(child, 1);
  int32_t sysErr = 77;
  EXPECT_EQ(PROC_SUCCESS, unix_GenerateJVMThreadDump(rec.r, &sysErr));
  EXPECT_EQ(0, sysErr);
  ASSERT_EQ(1, read(quit[0], &c, 1));
  EXPECT_EQ('Q', c);
  close(quit[0]);
  EXPECT_EQ(PROC_SUCCESS, unix_PingProcess(rec.r, &sysErr));
  EXPECT_EQ(1, rec->state);
  KillAndReap(child);
}

using SignalOp = int32_t (*)(ProcessRecord*, int32_t*);
class GoneProcessTest : public ::testing::TestWithParam<SignalOp> {};

TEST_P(GoneProcessTest, SignallingAGoneProcessSucceedsAndChangesNothing) {
  Record rec(UnusedPid(), 1);
  rec->exitCode = 42;
  int32_t sysErr = 77;
  EXPECT_EQ(PROC_SUCCESS, GetParam()(rec.r, &sysErr));
  EXPECT_EQ(0, sysErr);
  // Signalling a process that is gone counts as success but does not record an end: state and exit
  // code are left to a ping.
  EXPECT_EQ(1, rec->state);
  EXPECT_EQ(42, rec->exitCode);
}

INSTANTIATE_TEST_SUITE_P(Operations, GoneProcessTest,
                         ::testing::Values(unix_StopProcess, unix_KillProcess, unix_GenerateJVMThreadDump));

// Once its exit status is collected, a child's id is free for the system to
// give away again: nothing is sent to it any more, and the trace says why.
// A record whose end we did not collect is signalled as before, whatever its
// state.
TEST(Signals, ReapedChildIsNotSignalledAgain) {
  const pid_t ended = Fork([] { return 3; });
  Record rec(ended, 1);
  int32_t sysErr = 0;
  ASSERT_EQ(PROC_SUCCESS, unix_WaitForProcessTermination(rec.r, &sysErr));
  ASSERT_EQ(3, rec->exitCode);
  std::string out;
  {
    TraceCapture trace;
    for (SignalOp op : {unix_StopProcess, unix_KillProcess, unix_GenerateJVMThreadDump}) {
      sysErr = 77;
      EXPECT_EQ(PROC_SUCCESS, op(rec.r, &sysErr));
      EXPECT_EQ(0, sysErr);
    }
    out = trace.Stop();
  }
  EXPECT_EQ(3u, Count(out, "Process (PID): [" + std::string(rec->pid) +
                               "] has ended and its exit status was collected.  Not signaling it.\n"))
      << out;
  // The operations stop before the signal, and they skip the ping that would otherwise follow a
  // refused one.
  EXPECT_EQ(0u, Count(out, "Signaling process")) << out;
  EXPECT_EQ(0u, Count(out, "In ping")) << out;
  EXPECT_EQ(3, rec->exitCode);

  const pid_t running = Fork(SleepForever);
  // State 0 alone does not hold a signal back. What counts is whether the end was collected
  // through this record, and here it was not.
  Record notReaped(running, 0);
  EXPECT_EQ(PROC_SUCCESS, unix_KillProcess(notReaped.r, &sysErr));
  int status = 0;
  ASSERT_EQ(running, waitpid(running, &status, 0));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

// The table of collected ends beside the records: hundreds of records
// (the table grows several times), released in an order that empties runs
// of neighbouring slots from the middle, and every record keeps its answer
// until it is released, a released one and a new record at its address
// none.
TEST(Signals, CollectedEndsAreKeptPerRecordUntilItsRelease) {
  constexpr size_t kRecords = 700;
  std::vector<ProcessRecord*> records;
  for (size_t i = 0; i < kRecords; ++i) records.push_back(unix_AllocateProcessRecord());
  for (size_t i = 0; i < kRecords; i += 2) MarkReaped(records[i]);
  // Marking a record again must not add a second entry, or one release would leave the record
  // still marked.
  for (size_t i = 0; i < kRecords; ++i) MarkReaped(records[i]);  // twice for the even ones
  std::vector<bool> released(kRecords, false);
  // Step 3 releases records 0, 3, 6 and so on, step 7 the multiples of 7 that are left, step 2 the
  // remaining even ones and step 1 the rest. After each round all 700 records are asked again, the
  // released ones included.
  for (const size_t step : {3, 7, 2, 1}) {
    for (size_t i = 0; i < kRecords; i += step) {
      if (released[i]) continue;
      unix_doneWithProcess(records[i]);
      released[i] = true;
    }
    for (size_t i = 0; i < kRecords; ++i) {
      ASSERT_EQ(!released[i], WasReaped(records[i]))
          << "record " << i << " after the releases of step " << step;
    }
  }
  // The memory is freed only now: during the rounds each address has to go on standing for its own
  // record.
  for (ProcessRecord* r : records) free(r);
  // The allocator may hand out one of the addresses just freed; the new record must not inherit a
  // mark from it.
  Record fresh(getpid());
  EXPECT_FALSE(WasReaped(fresh.r));
}

// The id of a reaped child given to a new process (steered there through
// ns_last_pid in a PID namespace of our own): signalling the old record must
// leave the new process alone.
std::vector<int32_t> SignalAfterIdReuse() {
  const pid_t ended = Fork([] { return 3; });
  Record rec(ended, 1);
  int32_t sysErr = 0;
  if (unix_WaitForProcessTermination(rec.r, &sysErr) != PROC_SUCCESS) return {-3, sysErr};
  // The file holds the id given out last, and the kernel tries the next one: with 5 as the ended
  // id, writing 4 makes the next fork get 5. The stream is a temporary, so it is flushed and
  // closed at the end of the statement, before that fork.
  std::ofstream("/proc/sys/kernel/ns_last_pid") << ended - 1;
  const pid_t reused = Fork(SleepForever);
  // The kernel may still have given another id. The -2 and both ids go back to the test, which
  // fails with them in its message.
  if (reused != ended) {
    KillAndReap(reused);
    return {-2, ended, reused};
  }
  std::vector<int32_t> results;
  for (SignalOp op : {unix_KillProcess, unix_GenerateJVMThreadDump, unix_StopProcess}) {
    results.push_back(op(rec.r, &sysErr));
  }
  // Gives a signal sent by mistake the time to end the new process before it is looked at.
  std::this_thread::sleep_for(200ms);
  // With WNOHANG, waitpid returns 0 for a child that is still running, so 1 here means that it was
  // left alone.
  results.push_back(waitpid(reused, nullptr, WNOHANG) == 0 ? 1 : 0);
  KillAndReap(reused);
  return results;
}

TEST(Signals, ReusedIdOfAReapedChildIsLeftAlone) {
  const std::vector<int32_t> got = RunForked([]() -> std::vector<int32_t> {
    // The calling process stays in its old PID namespace; only children forked afterwards enter
    // the new one. That is why a second fork follows, with a pipe of its own.
    if (unshare(CLONE_NEWPID) != 0) return {-1, errno};
    int out[2];
    if (pipe(out) != 0) return {-4, errno};
    // The first child is process 1 of the new namespace: it runs the body.
    const pid_t init = fork();
    if (init == 0) {
      close(out[0]);
      const std::vector<int32_t> values = SignalAfterIdReuse();
      const auto bytes = static_cast<ssize_t>(values.size() * sizeof(int32_t));
      _exit(write(out[1], values.data(), values.size() * sizeof(int32_t)) == bytes ? 0 : 98);
    }
    close(out[1]);
    std::vector<int32_t> values;
    int32_t v;
    while (read(out[0], &v, sizeof v) == sizeof v) values.push_back(v);
    close(out[0]);
    waitpid(init, nullptr, 0);
    return values;
  });
  ASSERT_FALSE(got.empty());
  if (got[0] == -1 && geteuid() != 0) GTEST_SKIP() << "needs root: a PID namespace of its own";
  if (got[0] == -1) GTEST_SKIP() << "no PID namespace: " << strerror(got[1]);
  ASSERT_NE(-2, got[0]) << "the id was not given again: " << got[1] << " then " << got[2];
  // A full result has four entries, three statuses and the flag for the survivor. The codes -3 and
  // -4 come with two entries, so they fail here and the first one is shown.
  ASSERT_EQ(4u, got.size()) << got[0];
  EXPECT_EQ((std::vector<int32_t>{PROC_SUCCESS, PROC_SUCCESS, PROC_SUCCESS}),
            std::vector<int32_t>(got.begin(), got.begin() + 3));
  EXPECT_EQ(1, got[3]) << "the process that now has the id was signalled";
}

TEST(Signals, TraceNamesTheSignalledProcess) {
  // No process has this id, yet both lines are expected: the trace is written even when the signal
  // finds nobody.
  Record rec(UnusedPid(), 1);
  int32_t sysErr = 0;
  TraceCapture trace;
  unix_StopProcess(rec.r, &sysErr);
  unix_KillProcess(rec.r, &sysErr);
  const std::string out = trace.Stop();
  EXPECT_NE(std::string::npos, out.find("Signaling process: " + std::string(rec->pid) + " with SIGTERM\n"));
  EXPECT_NE(std::string::npos, out.find("Signaling process: [" + std::string(rec->pid) + "] with SIGKILL\n"));
}

// ---------------------------------------------------------------------------
// Release

TEST(Release, NullRecordWritesOnlyTheBracket) {
  // This has to come before the capture object, whose constructor initialises the log.
  setenv("__JNI_PROCESS_ENTRYEXIT", "1", 1);
  TraceCapture trace;
  unix_doneWithProcess(nullptr);
  unix_DeallocateProcessSpawnData(nullptr);
  const std::string out = trace.Stop();
  unsetenv("__JNI_PROCESS_ENTRYEXIT");
  // Each of the two calls writes one line on entering and one on leaving. Exactly four line ends
  // show that a null record leads to no other output.
  EXPECT_EQ(4u, Count(out, "\n")) << out;
  EXPECT_EQ(1u, Count(out, "> entering: [unix_doneWithProcess()]\n")) << out;
  EXPECT_EQ(1u, Count(out, "< exiting: [unix_doneWithProcess()]\n")) << out;
  EXPECT_EQ(1u, Count(out, "> entering: [unix_DeallocateProcessSpawnData()]\n")) << out;
}

TEST(Release, RecordReleaseNamesTheProcess) {
  // A bare record instead of the Record helper, since the release itself is under test: it must
  // happen once and inside the capture.
  ProcessRecord* r = unix_AllocateProcessRecord();
  snprintf(r->pid, sizeof r->pid, "%d", 4321);
  TraceCapture trace;
  unix_doneWithProcess(r);
  const std::string out = trace.Stop();
  free(r);
  EXPECT_NE(std::string::npos, out.find("Destroying mutex for process (PID): [4321]\n")) << out;
}

// The release gives these texts back to the heap, which would not work with string literals.
char* HeapText(const char* text) { return strdup(text); }

char** HeapArray(std::initializer_list<const char*> entries) {
  char** a = process_AllocCStrArray(entries.size());
  size_t i = 0;
  for (const char* e : entries) a[i++] = e != nullptr ? strdup(e) : nullptr;
  return a;
}

TEST(Release, SpawnDataIsReleasedOnceAndTheRestStays) {
  Record rec(1234, 1);
  rec->exitCode = 9;
  rec->waiterCount = 2;
  rec->priority = -3;
  rec->umask = 022;
  rec->processGroup = 7;
  rec->executable = HeapText("/bin/true");
  rec->workingDirectory = HeapText("/tmp");
  rec->userName = HeapText("nobody");
  rec->groupName = HeapText("nogroup");
  rec->opaqueText = HeapText("opaque");
  rec->argv = HeapArray({"a", nullptr, "c"});
  rec->envp = HeapArray({"A=1"});
  rec->stdHandleFiles = HeapArray({nullptr, "/dev/null", nullptr});
  // The second round runs on pointers that are already null: it must neither free anything again
  // nor disturb the other fields.
  for (int round = 0; round < 2; ++round) {
    unix_DeallocateProcessSpawnData(rec.r);
    EXPECT_EQ(nullptr, rec->executable);
    EXPECT_EQ(nullptr, rec->workingDirectory);
    EXPECT_EQ(nullptr, rec->userName);
    EXPECT_EQ(nullptr, rec->groupName);
    EXPECT_EQ(nullptr, rec->opaqueText);
    EXPECT_EQ(nullptr, rec->argv);
    EXPECT_EQ(nullptr, rec->envp);
    EXPECT_EQ(nullptr, rec->stdHandleFiles);
    EXPECT_STREQ("1234", rec->pid);
    EXPECT_EQ(1, rec->state);
    EXPECT_EQ(9, rec->exitCode);
    EXPECT_EQ(2, rec->waiterCount);
    EXPECT_EQ(-3, rec->priority);
    EXPECT_EQ(022, rec->umask);
    EXPECT_EQ(7, rec->processGroup);
  }
  // Getting the lock shows that releasing the spawn data has neither destroyed the mutex nor left
  // it locked. It is unlocked again because the destructor of rec destroys it.
  EXPECT_EQ(0, pthread_mutex_trylock(&rec->stateLock));
  pthread_mutex_unlock(&rec->stateLock);
}

}  // namespace
