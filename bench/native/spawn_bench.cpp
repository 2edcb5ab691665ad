// How long one start of /bin/true takes (unix_spawnProcess and waitpid), at
// the open-files soft limits 1,024 and the hard limit (20,000 here, where a
// JVM puts its soft limit). The two medians should not differ by more than
// 10 percent: closing the child's descriptors must cost in proportion to the
// open descriptors, not to the limit. For comparison it also times a bare
// fork whose child closes 3 up to the limit one by one, as a loop would.
//
// Run by hand: build/bin/spawn_bench [starts per limit, default 2000]
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "true_start.h"

namespace {

using bench::Clock;
using bench::Microseconds;

bool SetSoftLimit(rlim_t soft) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::min(soft, limit.rlim_max);
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

double StartOnce() { return bench::StartTrueAndWait(false); }

double ForkAndCloseByLoop() {
  const auto start = Clock::now();
  const pid_t child = fork();
  if (child == 0) {
    const long limit = sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < limit; ++fd) close(static_cast<int>(fd));
    _exit(0);
  }
  waitpid(child, nullptr, 0);
  return Microseconds(Clock::now() - start);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int starts = argc > 1 ? atoi(argv[1]) : 2000;
  const rlim_t limits[] = {1024, 20000};
  constexpr int kRounds = 10;  // the limits take turns, so that drift hits both alike
  std::vector<double> spawn[2], loop[2];
  for (int round = 0; round < kRounds; ++round) {
    for (int l = 0; l < 2; ++l) {
      if (!SetSoftLimit(limits[l])) {
        perror("setrlimit");
        return 1;
      }
      for (int i = 0; i < starts / kRounds; ++i) {
        const double t = StartOnce();
        if (round > 0 || i >= 20) spawn[l].push_back(t);  // the first few warm up
      }
      for (int i = 0; i < starts / kRounds / 4; ++i) loop[l].push_back(ForkAndCloseByLoop());
    }
  }
  for (int l = 0; l < 2; ++l) {
    SetSoftLimit(limits[l]);
    rlimit now{};
    getrlimit(RLIMIT_NOFILE, &now);
    printf("soft limit %6lu: median start of /bin/true %7.1f us (%zu starts); fork + close loop %7.1f us\n",
           static_cast<unsigned long>(now.rlim_cur), Median(spawn[l]), spawn[l].size(), Median(loop[l]));
  }
  const double a = Median(spawn[0]), b = Median(spawn[1]);
  printf("difference of the medians: %.1f%%\n", 100.0 * (b - a) / a);
  return 0;
}
