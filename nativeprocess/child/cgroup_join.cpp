// The child's join of its control groups: system calls only, checked with
// the child's steps (tests/child_symbols).
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "child/cgroup_join.h"

#include "child/child_steps.h"

namespace {

// The decimal text of `pid`, without the C library's formatting.
int PidText(pid_t pid, char (&text)[16]) {
  char reversed[16];
  int n = 0;
  auto value = static_cast<unsigned>(pid);
  do {
    reversed[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && n < 15);
  for (int i = 0; i < n; ++i) text[i] = reversed[n - 1 - i];
  text[n] = '\n';
  return n + 1;
}

}  // namespace

int32_t ChildJoinCgroups(const CgroupJoin& join, bool madeInV2) {
  if (join.count == 0) return 0;
  char text[16];
  const int length = PidText(static_cast<pid_t>(syscall(SYS_getpid)), text);
  for (int slot = 0; slot < join.count && slot < kMaxCgroups; ++slot) {
    if (madeInV2 && slot == join.v2Slot) continue;
    ssize_t written = -1;
    while ((written = write(join.procs[slot], text, static_cast<size_t>(length))) == -1 && errno == EINTR) {
    }
    if (written == -1) return CgroupFailure(slot, errno);
  }
  return 0;
}

void ChildJoinCgroupsOrExit(const CgroupJoin* join, bool madeInV2, int writeEnd) {
  if (join == nullptr) return;
  const int32_t failure = ChildJoinCgroups(*join, madeInV2);
  if (failure == 0) return;
  WriteExecOutcome(writeEnd, failure, CgroupFailureStatus(failure & 0xffff));
  _exit(-1);
}
