// Shared by the tests of process starts: a record built from plain values, a
// way to run a test body in a process of its own (to drop privileges, change
// limits or capture the trace), and the system's own views of a process
// (/proc/<pid>/status, stat, cwd, environ, fd).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/unix_process_logger.h"
#include "forked_body.h"
#include "privilege.h"
#include "start/exec_outcome.h"
#include "start/launch.h"
#include "start/start_plan.h"
#include "start/unix_process.h"

namespace spawn_test {

// Shortens one second of the start time-out for the duration of a test.
class ShortTimeout {
 public:
  explicit ShortTimeout(int64_t ms) { __start_timeout_second_ms = ms; }
  ~ShortTimeout() { __start_timeout_second_ms = 1000; }
  ShortTimeout(const ShortTimeout&) = delete;
  ShortTimeout& operator=(const ShortTimeout&) = delete;
};

using Names = std::vector<std::string>;
// A redirect array: one optional name per standard descriptor.
using Redirects = std::vector<std::optional<std::string>>;

// Everything a start takes; the defaults start /bin/true as an attached child
// with nothing changed.
struct Launch {
  std::string executable = "/bin/true";
  std::optional<Names> argv;
  std::optional<Names> envp;
  std::optional<std::string> workingDirectory;
  int64_t priority = 20;
  std::optional<Redirects> stdHandleFiles;
  int64_t umask = 022;
  std::optional<std::string> groupName;
  std::optional<std::string> userName;
  int32_t processGroup = 0;
  bool detached = false;
  // What the public API's start adds (descriptors, session, environment,
  // argv[0]); absent for a start of the raw glue.
  std::optional<StartAdditions> additions;
};

struct Started {
  int32_t status;
  int32_t sysErr;
  int32_t state;
  pid_t pid;  // the record's pid text read as a number
};

// A NULL-terminated char* array over strings that outlive it.
class CArray {
 public:
  explicit CArray(const std::optional<Names>& names) {
    if (!names) return;
    for (const std::string& s : *names) pointers_.push_back(const_cast<char*>(s.c_str()));
    pointers_.push_back(nullptr);
  }
  explicit CArray(const std::optional<Redirects>& names) {
    if (!names) return;
    for (const auto& s : *names) pointers_.push_back(s ? const_cast<char*>(s->c_str()) : nullptr);
    while (pointers_.size() < 3) pointers_.push_back(nullptr);
    pointers_.push_back(nullptr);
  }
  char** get() { return pointers_.empty() ? nullptr : pointers_.data(); }

 private:
  std::vector<char*> pointers_;
};

inline char* Text(const std::optional<std::string>& s) { return s ? const_cast<char*>(s->c_str()) : nullptr; }

// Starts `launch` through the spawn dispatcher, as create does.
inline Started Start(const Launch& launch) {
  ProcessRecord* record = unix_AllocateProcessRecord();
  CArray argv(launch.argv), envp(launch.envp), std(launch.stdHandleFiles);
  record->executable = const_cast<char*>(launch.executable.c_str());
  record->argv = argv.get();
  record->envp = envp.get();
  record->workingDirectory = Text(launch.workingDirectory);
  record->priority = launch.priority;
  record->stdHandleFiles = std.get();
  record->umask = launch.umask;
  record->groupName = Text(launch.groupName);
  record->userName = Text(launch.userName);
  record->processGroup = launch.processGroup;
  strcpy(record->pid, "0");
  record->state = 1;
  int32_t sysErr = 0;
  const StartAdditions* additions = launch.additions ? &*launch.additions : nullptr;
  const int32_t status = SpawnWithAdditions(record, launch.detached ? 1 : 0, additions, &sysErr);
  const Started started{status, sysErr, record->state, atoi(record->pid)};
  pthread_mutex_destroy(&record->stateLock);
  pthread_mutex_destroy(&record->waiterLock);
  free(record);
  return started;
}

// A long-running child to look at: /bin/sleep 60.
inline Launch Sleeper() {
  Launch launch;
  launch.executable = "/bin/sleep";
  launch.argv = Names{"60"};
  return launch;
}

inline int WaitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline void KillAndWait(pid_t pid) {
  kill(pid, SIGKILL);
  WaitExit(pid);
}

// True when this process has no child at all, running or ended.
// The threads of this process.
inline int ThreadCount() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/task"); dir != nullptr) {
    while (const dirent* entry = readdir(dir)) n += entry->d_name[0] != '.' ? 1 : 0;
    closedir(dir);
  }
  return n;
}

inline bool HasNoChildren() { return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

inline bool IsGone(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// Lets a child that waits in its preparation, opening `fifo` to read, go on:
// opens the writing end as soon as a reader waits (until `done` is set or
// `until` has passed) and closes it again, the reader's open having
// returned by then. A test whose start nothing ends calls it so that the
// start still returns.
inline void ReleaseFifoReader(const std::string& fifo, const std::atomic<bool>& done,
                              std::chrono::steady_clock::time_point until) {
  int writer = -1;
  while (writer == -1 && !done && std::chrono::steady_clock::now() < until) {
    writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer == -1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (writer != -1) close(writer);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  chmod(path.c_str(), mode);
}

// The value of a "Name:\tvalue" line of /proc/<pid>/status.
inline std::string StatusField(pid_t pid, const std::string& name) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) {
      std::string value = line.substr(name.size() + 1);
      const auto start = value.find_first_not_of(" \t");
      if (start == std::string::npos) return "";
      value = value.substr(start);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
      return value;
    }
  }
  return "<no " + name + ">";
}

// The children of this process, found through their parent id.
inline std::vector<pid_t> ChildrenOfThisProcess() {
  std::vector<pid_t> children;
  if (DIR* d = opendir("/proc"); d != nullptr) {
    while (dirent* e = readdir(d)) {
      const pid_t pid = atoi(e->d_name);
      if (pid <= 0) continue;
      // Read once: processes of other tests come and go meanwhile.
      const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
      const auto name = stat.rfind(')');
      if (name == std::string::npos) continue;
      std::istringstream fields(stat.substr(name + 1));
      std::string state;
      pid_t parent = 0;
      if (fields >> state >> parent && parent == getpid()) children.push_back(pid);
    }
    closedir(d);
  }
  return children;
}

// Field n (1-based, as proc(5) numbers them) of /proc/<pid>/stat.
inline long StatField(pid_t pid, int n) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= n; ++i) rest >> field;
  return std::stol(field);
}
inline constexpr int kStatPpid = 4;
inline constexpr int kStatPgrp = 5;
inline constexpr int kStatNice = 19;

inline std::string Link(const std::string& path) {
  char buf[8192];
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? "<" + std::string(strerror(errno)) + ">" : std::string(buf, static_cast<size_t>(n));
}

inline std::set<int> OpenDescriptors(pid_t pid) {
  std::set<int> fds;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = opendir(dir.c_str()); d != nullptr) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') fds.insert(atoi(e->d_name));
    }
    closedir(d);
  }
  if (pid == getpid()) {
    // opendir's own descriptor was listed too and is closed again now.
    std::set<int> open;
    for (int fd : fds) {
      if (fcntl(fd, F_GETFD) != -1) open.insert(fd);
    }
    return open;
  }
  return fds;
}

// The descriptors of a program that has just been started, once the
// transient ones are gone: the dynamic loader and the C library's start-up
// open and close files (shared libraries, locale data) right after the exec.
// A descriptor that the start let through stays, and is returned.
inline std::set<int> SettledDescriptors(pid_t pid) {
  std::set<int> fds = OpenDescriptors(pid);
  for (int i = 0; i < 300 && !fds.empty() && *fds.rbegin() > 2; ++i) {
    usleep(10000);
    fds = OpenDescriptors(pid);
  }
  return fds;
}

// /proc/<pid>/environ; right after the exec the kernel may not have set up
// the new program's environment yet, so it is read until it has content.
inline Names Environment(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/environ";
  std::string text;
  for (int i = 0; i < 200 && text.empty(); ++i) {
    text = ReadFile(path);
    if (text.empty()) usleep(10000);
  }
  Names entries;
  std::istringstream in(text);
  for (std::string entry; std::getline(in, entry, '\0');) entries.push_back(entry);
  return entries;
}

// A fresh directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/spawn-test-XXXXXX";
    path_ = mkdtemp(pattern);
    chmod(path_.c_str(), 0777);  // for children that run as another user
  }
  ~TempDir() {
    nftw(
        path_.c_str(), [](const char* p, const struct stat*, int, FTW*) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Collects failed checks of a body that runs in another process, where
// GoogleTest's assertions cannot reach the test.
class Checks {
 public:
  template <typename A, typename B>
  void Eq(const A& expected, const B& actual, const std::string& what) {
    if (expected == actual) return;
    std::ostringstream out;
    out << what << ": expected [" << expected << "], got [" << actual << "]\n";
    failures_ += out.str();
  }
  void True(bool condition, const std::string& what) {
    if (!condition) failures_ += what + "\n";
  }
  const std::string& failures() const { return failures_; }

 private:
  std::string failures_;
};

// Writes all of text to fd (a forked body's report).
inline void WriteReport(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

// Runs body in a forked process, bounded by wall time (RunForked), and
// returns what it returned: "" when all went well.
inline std::string InForkedProcess(const std::function<std::string()>& body, unsigned alarmSeconds = 120) {
  ForkedRun run = RunForked(
      [&](int fd) {
        WriteReport(fd, body());
        return 0;
      },
      alarmSeconds);
  if (run.status != 0) run.out += "[test process ended with status " + std::to_string(run.status) + "]";
  return run.out;
}

// Outcome of a body run below a subreaper of its own: what the body returned
// and how each orphan that the subreaper reaped ended (pid, exit code or
// 128 + signal).
struct SubreaperRun {
  std::string result;
  std::vector<std::pair<pid_t, int>> orphans;
};

inline constexpr char kOrphansMarker[] = "\n--orphans--\n";

// Runs body in a process W below a subreaper S of its own: a detached
// grandchild that W starts is re-parented to S (not to PID 1, which does not
// reap here), and S reaps it and reports how it ended.
inline SubreaperRun UnderSubreaper(const std::function<std::string()>& body) {
  const std::string out =
      RunForked(
          [&](int fd) {
            prctl(PR_SET_CHILD_SUBREAPER, 1);
            const pid_t worker = fork();
            if (worker == 0) {
              WriteReport(fd, body());
              _exit(0);
            }
            std::string report = kOrphansMarker;
            for (;;) {
              int status = 0;
              const pid_t reaped = waitpid(-1, &status, 0);
              if (reaped == -1) {
                if (errno == EINTR) continue;
                break;
              }
              if (reaped == worker) continue;
              const int how = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
              report += "orphan " + std::to_string(reaped) + " " + std::to_string(how) + "\n";
            }
            WriteReport(fd, report);
            return 0;
          },
          120)
          .out;
  SubreaperRun run;
  const auto split = out.find(kOrphansMarker);
  run.result = out.substr(0, split);
  if (split == std::string::npos) return run;
  std::istringstream in(out.substr(split + strlen(kOrphansMarker)));
  for (std::string word; in >> word;) {
    pid_t pid = 0;
    int how = 0;
    in >> pid >> how;
    run.orphans.emplace_back(pid, how);
  }
  return run;
}

// Drops this (forked test) process to a user and group that are not root.
inline bool DropPrivileges(uid_t uid, gid_t gid) {
  return setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0;
}

// Lines written to this process's standard output while body runs (trace of
// the parent and of every child that did not redirect its standard output),
// with the debug trace and entry/exit lines switched on. Runs in a forked
// process.
inline std::string TraceOf(const std::function<void()>& body) {
  TempDir dir;
  const std::string file = dir / "trace";
  const std::string problem = InForkedProcess([&] {
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    fflush(stdout);
    dup2(fd, 1);
    close(fd);
    setenv("__JNI_PROCESS_DEBUG", "", 1);
    setenv("__JNI_PROCESS_ENTRYEXIT", "", 1);
    process_log_init_dbg(nullptr);
    body();
    fflush(stdout);
    return std::string();
  });
  return problem + ReadFile(file);
}

// The messages of `trace`, each without its time/process/thread prefix and
// its line end. A message without a line end of its own ("About to Exec
// process -- envp == NULL") is followed on the same output line by the next
// prefix, so the text is cut at the prefixes, not at line ends.
inline Names TraceMessages(const std::string& trace) {
  static const std::regex prefix(
      "Time: \\[0x[0-9a-f]+\\], Process: \\[-?[0-9]+\\], Thread: \\[0x[0-9a-f]+\\]: ");
  Names messages;
  std::sregex_token_iterator it(trace.begin(), trace.end(), prefix, -1), end;
  for (; it != end; ++it) {
    std::string message = *it;
    if (!message.empty() && message.back() == '\n') message.pop_back();
    if (!message.empty()) messages.push_back(message);
  }
  return messages;
}

// Whether `expected` appear in `messages` in this order (other lines may lie
// between them).
inline std::string MissingInOrder(const Names& messages, const Names& expected) {
  size_t at = 0;
  for (const std::string& want : expected) {
    while (at < messages.size() && messages[at] != want) ++at;
    if (at == messages.size()) return "missing (in order): [" + want + "]";
    ++at;
  }
  return "";
}

inline bool Contains(const Names& messages, const std::string& line) {
  for (const std::string& m : messages) {
    if (m == line) return true;
  }
  return false;
}

// /bin/true made ready for LaunchChild as a start prepares it: the plan (as
// `userName`; null: the caller's user) and the exec-outcome pipe.
struct TrueLaunch {
  PlanStorage storage;
  int32_t outcome[2] = {-1, -1};
  SharedLaunch launch;
  // False when the plan or the pipe could not be had.
  bool Prepare(const char* userName = nullptr) {
    char* const argv[] = {nullptr};
    if (PrepareChildPlan(&storage, {"/bin/true", argv, nullptr, nullptr, 0, nullptr, -1, nullptr, userName, 0,
                                    nullptr}) != 0) {
      return false;
    }
    int32_t sysErr = 0;
    if (InitializePipe(outcome, &sysErr) != PROC_SUCCESS) return false;
    launch.plan = &storage.plan;
    launch.writeEnd = outcome[1];
    return true;
  }
  // The child LaunchChild made has exec'd /bin/true and ended with 0.
  void ExpectExecdAndEnded(pid_t child) {
    int32_t sysErr = 0;
    EXPECT_EQ(PROC_SUCCESS, WaitForExecOutcome(outcome, &sysErr)) << sysErr;
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
};

}  // namespace spawn_test
