// The child in the parent's memory; see parent_memory_clone.h.
#include "start/parent_memory_clone.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>

bool ChildStack::Map() {
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  guard = page;
  length = (kChildStackSize + page - 1) / page * page + page;
  base = mmap(nullptr, length, PROT_READ | PROT_WRITE,
              MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) return false;
  if (mprotect(base, page, PROT_NONE) == 0) return true;
  const int err = errno;
  munmap(base, length);
  base = MAP_FAILED;
  errno = err;
  return false;
}

pid_t CloneOnStack(int (*child)(void*), void* argument, const ChildStack& stack, sigset_t* callersMask,
                   pid_t* watched, int extraFlags, int* err) {
  const int callersErrno = errno;
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, callersMask);
  const pid_t pid = watched != nullptr ? clone(child, stack.Top(), kWatchedCloneFlags | extraFlags, argument,
                                               watched, nullptr, watched)
                                       : clone(child, stack.Top(), kSharedMemoryCloneFlags, argument);
  *err = pid == -1 ? errno : 0;
  pthread_sigmask(SIG_SETMASK, callersMask, nullptr);
  errno = callersErrno;
  return pid;
}

pid_t RunInParentMemory(int (*child)(void*), void* argument, sigset_t* callersMask, int* err) {
  ChildStack stack;
  if (!stack.Map()) {
    *err = errno;
    return -1;
  }
  return CloneOnStack(child, argument, stack, callersMask, nullptr, 0, err);
}
