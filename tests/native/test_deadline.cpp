// Every test of the native suite has a deadline of wall time
// (TOLVANE_TEST_DEADLINE seconds; by default under CTest's time-out). A
// test that overruns it is named on standard error, its forked bodies'
// process groups are killed, and so is the test process: the run fails at
// once, says which test hung, and leaves nothing behind.
//
// The watch is kept by a process of its own, not a thread: a thread would
// make every test process multi-threaded, which changes what a fork in a
// test may do (TSan's die_after_fork). The watcher is no child of the test
// process (it is forked twice), so the tests' waits for "any child" never
// see it, and it ends as soon as the test process does (it polls the test
// process's descriptor).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "forked_body.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kDefaultSeconds = 570;  // CTest gives the sanitizer runs 600 s
#else
constexpr long kDefaultSeconds = 280;  // CTest gives a test 300 s
#endif
constexpr size_t kGroups = 32;

// Shared between the test process and its watcher.
struct Watch {
  std::atomic<long long> deadline;  // CLOCK_MONOTONIC ns; 0: no test running
  std::atomic<int> groups[kGroups];
  char name[512];
};
static_assert(std::atomic<long long>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

Watch* g_watch = nullptr;
long g_seconds = kDefaultSeconds;

long long Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

void WriteAll(int fd, const char* text) {
  for (size_t done = 0, n = strlen(text); done < n;) {
    const ssize_t w = write(fd, text + done, n - done);
    if (w <= 0 && errno != EINTR) return;
    if (w > 0) done += static_cast<size_t>(w);
  }
}

// Without process descriptors (an emulator): ended once it is gone or a
// zombie, which its parent may collect only after the output has ended.
bool Ended(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* file = fopen(path, "re");
  if (file == nullptr) return true;
  char text[512];
  const size_t n = fread(text, 1, sizeof text - 1, file);
  fclose(file);
  text[n] = '\0';
  const char* name = strrchr(text, ')');
  return name == nullptr || name[1] == '\0' || name[2] == 'Z' || name[2] == 'X';
}

[[noreturn]] void WatchOver(pid_t test) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, test, 0));
  for (;;) {
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      if (poll(&p, 1, 200) > 0) _exit(0);
    } else {
      usleep(200000);
      if (Ended(test)) _exit(0);
    }
    const long long due = g_watch->deadline.load();
    if (due == 0 || Now() < due) continue;
    char line[700];
    snprintf(line, sizeof line,
             "\n[ DEADLINE ] %s did not end within %ld s: killing it and its forked bodies\n", g_watch->name,
             g_seconds);
    WriteAll(2, line);
    for (auto& group : g_watch->groups) {
      const int g = group.load();
      if (g > 0) kill(-g, SIGKILL);
    }
    kill(test, SIGKILL);
    _exit(0);
  }
}

// The watcher: forked twice, so that it is not the test process's child.
bool StartWatcher() {
  void* page = mmap(nullptr, sizeof(Watch), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return false;
  g_watch = new (page) Watch{};
  const pid_t test = getpid();
  const pid_t middle = fork();
  if (middle == 0) {
    if (fork() == 0) {
      // Only standard error stays open: the watcher must hold no pipe that
      // somebody reads to its end (CTest's output pipe is standard error too,
      // and is let go of the moment the test process ends).
      for (int fd = 0; fd < 1024; ++fd) {
        if (fd != 2) close(fd);
      }
      WatchOver(test);
    }
    _exit(0);
  }
  if (middle == -1) return false;
  while (waitpid(middle, nullptr, 0) == -1 && errno == EINTR) {
  }
  return true;
}

class Deadline : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo& info) override {
    if (g_watch == nullptr && !StartWatcher()) return;
    snprintf(g_watch->name, sizeof g_watch->name, "%s.%s", info.test_suite_name(), info.name());
    g_watch->deadline.store(Now() + g_seconds * 1000000000LL);
  }
  void OnTestEnd(const testing::TestInfo&) override {
    if (g_watch != nullptr) g_watch->deadline.store(0);
  }
};

[[maybe_unused]] const bool g_installed = [] {
  if (const char* s = getenv("TOLVANE_TEST_DEADLINE"); s != nullptr && *s != '\0') g_seconds = atol(s);
  if (g_seconds <= 0) return false;  // 0: no deadline (a debugger session)
  testing::UnitTest::GetInstance()->listeners().Append(new Deadline);
  return true;
}();

}  // namespace

namespace spawn_test {

void NoteForkedBodyGroup(pid_t group, bool running) {
  if (g_watch == nullptr) return;
  for (auto& slot : g_watch->groups) {
    int expected = running ? 0 : group;
    if (slot.compare_exchange_strong(expected, running ? group : 0)) return;
  }
}

}  // namespace spawn_test
