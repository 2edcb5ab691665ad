// The process core against the native floor of a start on this machine:
// start /bin/true and reap it through unix_spawnProcess, posix_spawn and
// fork + execv, each at two soft open-files limits (1,024 and the hard
// limit). The times are wall-clock: the child's work counts, not only the
// parent's CPU. Without a JVM the core's trace is off, as it is in a child.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "start/unix_process.h"

extern char** environ;

namespace {

char kTrue[] = "/bin/true";
char* kArgv[] = {kTrue, nullptr};

// A limit without a bound would make every descriptor loop meaningless;
// measure at most this many.
constexpr rlim_t kLimitCap = 1 << 20;

bool Reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Sets the soft open-files limit for one benchmark and puts the old one back.
struct SoftLimit {
  rlimit saved{};
  bool ok = false;
  explicit SoftLimit(rlim_t soft) {
    if (getrlimit(RLIMIT_NOFILE, &saved) != 0) return;
    rlimit wanted{std::min(soft, saved.rlim_max), saved.rlim_max};
    ok = setrlimit(RLIMIT_NOFILE, &wanted) == 0;
  }
  ~SoftLimit() { setrlimit(RLIMIT_NOFILE, &saved); }
};

// What the create native does around the core: a fresh record with the spawn
// data of /bin/true (inherited standard streams, nice value kept, umask 022),
// the start, and the release of the record; reaped with waitpid.
bool StartOurs() {
  ProcessRecord* record = unix_AllocateProcessRecord();
  if (record == nullptr) return false;
  record->executable = strdup(kTrue);
  record->priority = 20;
  record->umask = 022;
  strcpy(record->pid, "0");
  record->state = 1;
  int32_t sysErr = 0;
  const bool started = record->executable != nullptr && unix_spawnProcess(record, 0, &sysErr) == PROC_SUCCESS;
  const bool reaped = started && Reap(atoi(record->pid));
  free(record->executable);
  pthread_mutex_destroy(&record->stateLock);
  pthread_mutex_destroy(&record->waiterLock);
  free(record);
  return reaped;
}

void Ours(benchmark::State& state) {
  SoftLimit limit(static_cast<rlim_t>(state.range(0)));
  if (!limit.ok) return state.SkipWithError("cannot set the open-files limit");
  for (auto _ : state) {
    if (!StartOurs()) return state.SkipWithError("unix_spawnProcess of /bin/true failed");
  }
}

void PosixSpawn(benchmark::State& state) {
  SoftLimit limit(static_cast<rlim_t>(state.range(0)));
  if (!limit.ok) return state.SkipWithError("cannot set the open-files limit");
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawn(&pid, kTrue, nullptr, nullptr, kArgv, environ) != 0 || !Reap(pid)) {
      return state.SkipWithError("posix_spawn of /bin/true failed");
    }
  }
}

void ForkExec(benchmark::State& state) {
  SoftLimit limit(static_cast<rlim_t>(state.range(0)));
  if (!limit.ok) return state.SkipWithError("cannot set the open-files limit");
  for (auto _ : state) {
    pid_t pid = fork();
    if (pid == 0) {
      execv(kTrue, kArgv);
      _exit(127);
    }
    if (pid < 0 || !Reap(pid)) return state.SkipWithError("fork+execv of /bin/true failed");
  }
}

}  // namespace

int main(int argc, char** argv) {
  rlimit limits{};
  getrlimit(RLIMIT_NOFILE, &limits);
  const rlim_t hard = std::min(limits.rlim_max, kLimitCap);
  using Body = void (*)(benchmark::State&);
  struct Entry {
    const char* name;
    Body body;
  };
  constexpr Entry kEntries[] = {
      {"unix_spawnProcess", Ours},
      {"posix_spawn", PosixSpawn},
      {"fork_execv", ForkExec},
  };
  for (const Entry& entry : kEntries) {
    for (rlim_t soft : {rlim_t{1024}, hard}) {
      benchmark::RegisterBenchmark(entry.name, entry.body)
          ->Arg(static_cast<int64_t>(soft))
          ->UseRealTime()
          ->Unit(benchmark::kMicrosecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
