// What the hand-run start benchmarks share: one start of /bin/true through
// the spawn dispatcher, as create makes it (inherited standard streams, nice
// value kept, umask 022), and the wait for its end.
#pragma once

#include <pthread.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "start/unix_process.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Microseconds(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Microseconds from the start to the end of the wait; a start that fails ends
// the benchmark. `user` non-null changes the user (root only: the start
// helper prepares the child). A detached program comes to this process,
// which must be a subreaper to wait for it.
inline double StartTrueAndWait(bool detached, const char* user = nullptr) {
  ProcessRecord record{};
  pthread_mutex_init(&record.stateLock, nullptr);
  pthread_mutex_init(&record.waiterLock, nullptr);
  char executable[] = "/bin/true";
  record.executable = executable;
  record.userName = const_cast<char*>(user);
  record.priority = 20;
  record.umask = 022;
  strcpy(record.pid, "0");
  record.state = 1;
  int32_t sysErr = 0;
  const auto start = Clock::now();
  const int32_t status = unix_spawnProcess(&record, detached ? 1 : 0, &sysErr);
  if (status != PROC_SUCCESS) {
    fprintf(stderr, "start failed: status %d, sysErr %d\n", status, sysErr);
    exit(1);
  }
  while (waitpid(atoi(record.pid), nullptr, 0) == -1 && errno == EINTR) {
  }
  const auto elapsed = Clock::now() - start;
  pthread_mutex_destroy(&record.stateLock);
  pthread_mutex_destroy(&record.waiterLock);
  return Microseconds(elapsed);
}

}  // namespace bench
