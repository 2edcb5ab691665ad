// The server's start defaults: read exactly, and the mask left alone.
#include "process_defaults.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Runs body in a forked child; its exit code (0 when every check held).
int InChild(int (*body)()) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(ProcessDefaults, AreTheProcesssOwnNiceValueMaskAndGroup) {
  EXPECT_EQ(0, InChild([] {
              if (setpriority(PRIO_PROCESS, 0, 7) != 0) return 1;
              if (setpgid(0, 0) != 0) return 2;
              umask(027);
              ProcessDefaults d{};
              if (process_ReadDefaults(&d) != 0) return 3;
              if (d.nice != 7) return 4;
              if (d.umask != 027) return 5;
              if (d.processGroup != getpid()) return 6;
              return umask(027) == 027 ? 0 : 7;
            }));
}

TEST(ProcessDefaults, WithoutProcTheMaskIsSwappedBackUnchanged) {
  EXPECT_EQ(0, InChild([] {
              // A mount namespace of its own without /proc: the fallback must give the
              // same answer and leave the mask as it found it, twice (the second time
              // with the value it saw last).
              if (unshare(CLONE_NEWNS) != 0) return 10;
              if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
              if (umount2("/proc", MNT_DETACH) != 0) return 12;
              for (const mode_t mask : {mode_t{077}, mode_t{077}, mode_t{002}}) {
                umask(mask);
                if (process_ReadUmask() != mask) return 1;
                if (umask(mask) != mask) return 2;
              }
              return 0;
            }));
}

}  // namespace
