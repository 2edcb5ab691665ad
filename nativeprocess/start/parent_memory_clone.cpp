// The child in the parent's memory; see parent_memory_clone.h.
#include "start/parent_memory_clone.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

// The kept stacks (null: an empty place). A stack is in at most one place or
// in one start's hands: exchanges move it whole.
std::atomic<void*> gKeptStacks[kKeptChildStacks];

size_t PageSize() {
  static const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

}  // namespace

bool ChildStack::Map() {
  const size_t page = PageSize();
  guard = page;
  length = (kChildStackSize + page - 1) / page * page + page;
  for (std::atomic<void*>& kept : gKeptStacks) {
    if (kept.load(std::memory_order_relaxed) == nullptr) continue;
    if (void* stack = kept.exchange(nullptr, std::memory_order_acquire); stack != nullptr) {
      base = stack;
      *InExecMark() = 0;  // the last child's mark
      return true;
    }
  }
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

ChildStack::~ChildStack() {
  if (base == MAP_FAILED) return;
  for (std::atomic<void*>& kept : gKeptStacks) {
    void* empty = nullptr;
    if (kept.compare_exchange_strong(empty, base, std::memory_order_release, std::memory_order_relaxed))
      return;
  }
  munmap(base, length);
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
