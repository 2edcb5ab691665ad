// Small owners and wrappers around system calls, for the parent's side of
// the library. The child's steps do not use this header: they keep to the
// calls their allow-list names (errno_status.h is theirs).
#pragma once

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "common/errno_status.h"

// A call that reports failure as -1 with errno, repeated while a signal
// interrupts it.
template <typename Call>
auto RetryOnEintr(Call call) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

// A call that returns its error number (the reentrant lookups), repeated
// while that number is EINTR.
template <typename Call>
int RetryWhileInterrupted(Call call) {
  int error = 0;
  do {
    error = call();
  } while (error == EINTR);
  return error;
}

// Closes a descriptor once and forgets it. Linux releases a descriptor even
// when close reports EINTR, so repeating the close could hit a descriptor
// that another thread has opened in the meantime.
inline void CloseOnce(int32_t& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Owns one descriptor; -1 is none.
struct UniqueFd {
  int32_t fd = -1;
  UniqueFd() = default;
  explicit UniqueFd(int32_t f) : fd(f) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { CloseOnce(fd); }
};

// Holds a mutex for its lifetime.
class MutexLock {
 public:
  explicit MutexLock(pthread_mutex_t* mutex) : mutex_(mutex) { pthread_mutex_lock(mutex_); }
  ~MutexLock() { pthread_mutex_unlock(mutex_); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  pthread_mutex_t* mutex_;
};

// The low 32 bits of an address: how the trace lines show a record, an
// array or a mutex.
inline unsigned Low32(const void* address) {
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(address));
}

inline int64_t MonotonicNanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}
