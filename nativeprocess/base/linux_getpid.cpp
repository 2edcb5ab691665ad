// Main process id under both Linux thread libraries.
//
// Under NPTL every thread's getpid() is the process id. Under LinuxThreads
// each thread is a kernel process of its own, a child of a manager thread
// that is itself a child of the initial thread, so the id the rest of the
// system knows is the manager's parent. A short-lived probe thread tells the
// two apart once; the answer is cached.
#include "base/linux_getpid.h"

#include <pthread.h>
#include <unistd.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

pthread_mutex_t __linux_pid_determine_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

int32_t cachedMainPid = 0;

constexpr int kProcBufferSize = 1024;

// A thread of the parent may hold the lock at the moment of a fork; the child
// has only the forking thread and must find the lock free.
void ResetLockInChild() {
  pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
  memcpy(&__linux_pid_determine_mutex, &fresh, sizeof fresh);
}

__attribute__((constructor)) void RegisterForkHandler() {
  pthread_atfork(nullptr, nullptr, ResetLockInChild);
}

}  // namespace

int32_t linux_parse_ppid_line(const char* line) {
  const char* tab = nullptr;
  for (int i = 0; i < kProcBufferSize && line[i] != '\0'; ++i) {
    if (line[i] == '\t') {
      tab = line + i;
      break;
    }
  }
  if (tab == nullptr) return 0;
  const char* field = tab + 1;
  if (*field == '\0' || *field == '\n') return 0;
  for (const char* p = field; *p != '\0' && *p != '\n'; ++p) {
    if (isdigit(static_cast<unsigned char>(*p)) == 0) return 0;
  }
  const int value = atoi(field);
  return value > 0 ? value : 0;
}

void* linux_determine_mainpid(void* pidInOut) {
  auto* pid = static_cast<int32_t*>(pidInOut);
  // Returning from the start routine ends the thread as pthread_exit(nullptr)
  // would, without the forced unwind that pthread_exit performs.
  if (getpid() == *pid) return nullptr;
  char path[kProcBufferSize];
  snprintf(path, kProcBufferSize - 1, "/proc/%d/status", static_cast<int>(getppid()));
  path[kProcBufferSize - 1] = '\0';
  FILE* status = fopen(path, "r");
  if (status == nullptr) return nullptr;
  char line[kProcBufferSize];
  while (fgets(line, kProcBufferSize - 1, status) != nullptr) {
    if (strstr(line, "PPid:") != nullptr) {
      if (const int32_t found = linux_parse_ppid_line(line); found > 0) *pid = found;
      break;
    }
  }
  fclose(status);
  return nullptr;
}

int32_t linux_getpid(void) {
  pthread_mutex_lock(&__linux_pid_determine_mutex);
  int32_t result = cachedMainPid;
  if (result == 0) {
    result = getpid();
    pthread_t probe;
    if (pthread_create(&probe, nullptr, linux_determine_mainpid, &result) == 0) {
      pthread_join(probe, nullptr);
      cachedMainPid = result;
    }
  }
  pthread_mutex_unlock(&__linux_pid_determine_mutex);
  return result;
}

void linux_reset_pid_lock(void) { ResetLockInChild(); }

void linux_reset_pid(void) {
  pthread_mutex_lock(&__linux_pid_determine_mutex);
  cachedMainPid = getpid();
  pthread_mutex_unlock(&__linux_pid_determine_mutex);
}
