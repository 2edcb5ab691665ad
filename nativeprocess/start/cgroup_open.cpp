// The parent's side of a child's control groups: the directories opened
// before the child is made.
#include "start/cgroup_open.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

#include "common/sys_calls.h"

int OpenCgroupJoin(const char* const* directories, int count, CgroupJoin* join, int* failed) {
  if (count > kMaxCgroups) {
    *failed = kMaxCgroups;
    return E2BIG;
  }
  for (int i = 0; i < count; ++i) {
    *failed = i;
    UniqueFd dir(RetryOnEintr([&] { return open(directories[i], O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (dir.fd == -1) return errno;
    struct statfs fs {};
    if (fstatfs(dir.fd, &fs) == -1) return errno;
    const bool v2 = fs.f_type == CGROUP2_SUPER_MAGIC;
    // Anything else is no control group, whatever files it holds.
    if (!v2 && fs.f_type != CGROUP_SUPER_MAGIC) return ENOTDIR;
    if (v2 && join->v2Directory != -1) return EINVAL;  // a process is in one v2 group
    const int procs = RetryOnEintr([&] { return openat(dir.fd, "cgroup.procs", O_WRONLY | O_CLOEXEC); });
    if (procs == -1) return errno;
    join->procs[join->count++] = procs;
    if (v2) {
      join->v2Slot = i;
      join->v2Directory = dir.fd;
      dir.fd = -1;
    }
  }
  *failed = -1;
  return 0;
}

void CloseCgroupJoin(CgroupJoin* join) {
  for (int i = 0; i < join->count; ++i) CloseOnce(join->procs[i]);
  join->count = 0;
  CloseOnce(join->v2Directory);
}
