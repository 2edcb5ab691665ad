// How long one start of /bin/true and the wait for its end take, with the
// child made by fork and made in the parent's memory (__JNI_PROCESS_LAUNCH),
// attached and detached, for a parent with 0 MB, 256 MB, 1 GB and 4 GB of
// touched heap. Beside them: the C floor (posix_spawn and waitpid) and a bare
// fork and _exit of the parent, which is what a detached start would pay on
// top if its intermediate child, made in the parent's memory, forked the
// grandchild (copying the parent's page tables again). As root, also a start
// as nobody, whose child the start helper prepares in its own memory.
//
// Run by hand: build/bin/launch_bench [starts per case, default 400]
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "true_start.h"

extern char** environ;

namespace {

using bench::Clock;
using bench::Microseconds;

// A start as create makes it, by the given way of making the child.
double StartAndWait(bool detached, const char* launch, const char* user = nullptr) {
  setenv("__JNI_PROCESS_LAUNCH", launch, 1);
  return bench::StartTrueAndWait(detached, user);
}

double PosixSpawn() {
  char name[] = "/bin/true";
  char* argv[] = {name, nullptr};
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, name, nullptr, nullptr, argv, environ) != 0) exit(1);
  waitpid(pid, nullptr, 0);
  return Microseconds(Clock::now() - start);
}

double BareFork() {
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return Microseconds(Clock::now() - start);
}

struct Case {
  const char* name;
  bool copiesTheParent;  // costs in proportion to the heap
  std::function<double()> run;
  std::vector<double> times;
};

double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const int starts = argc > 1 ? atoi(argv[1]) : 400;
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const size_t heaps[] = {0, size_t{256} << 20, size_t{1} << 30, size_t{4} << 30};
  printf("| heap | way | median us | p90 us | starts |\n|---|---|---|---|---|\n");
  for (const size_t heap : heaps) {
    void* memory = nullptr;
    if (heap > 0) {
      memory = mmap(nullptr, heap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (memory == MAP_FAILED) {
        perror("mmap");
        return 1;
      }
      memset(memory, 1, heap);  // resident, as a used heap is
    }
    std::vector<Case> cases = {
        {"posix_spawn (C floor)", false, PosixSpawn, {}},
        {"attached, in the parent's memory", false, [] { return StartAndWait(false, "none"); }, {}},
        {"attached, fork", true, [] { return StartAndWait(false, "fork"); }, {}},
        {"attached, as nobody (start helper)",
         false,
         [] { return StartAndWait(false, "none", "nobody"); },
         {}},
        {"detached, in the parent's memory", false, [] { return StartAndWait(true, "none"); }, {}},
        {"detached, as nobody (start helper)",
         false,
         [] { return StartAndWait(true, "none", "nobody"); },
         {}},
        {"detached, fork", true, [] { return StartAndWait(true, "fork"); }, {}},
        {"bare fork of the parent", true, BareFork, {}},
    };
    // The cases take turns, so that drift hits them alike; those that copy
    // a large parent run fewer times.
    const int copying = heap >= (size_t{1} << 30) ? std::max(20, starts / 10) : starts;
    constexpr int kRounds = 10;
    for (int round = 0; round < kRounds; ++round) {
      for (Case& c : cases) {
        const int n = (c.copiesTheParent ? copying : starts) / kRounds;
        for (int i = 0; i < n; ++i) {
          const double t = c.run();
          if (round > 0 || i >= 3) c.times.push_back(t);  // the first few warm up
        }
      }
    }
    for (const Case& c : cases) {
      printf("| %zu MB | %s | %.0f | %.0f | %zu |\n", heap >> 20, c.name, Percentile(c.times, 0.5),
             Percentile(c.times, 0.9), c.times.size());
    }
    fflush(stdout);
    if (memory != nullptr) munmap(memory, heap);
  }
  return 0;
}
