// The server's start defaults: read exactly, and the mask left alone.
#include "supervise/process_defaults.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "privilege.h"

#include <atomic>
#include <string>
#include <thread>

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

TEST(ProcessDefaults, NeedNoProcAndLeaveTheMaskAsTheyFoundIt) {
  SKIP_UNLESS_ROOT("unmounts /proc in a mount namespace of its own");
  EXPECT_EQ(0, InChild([] {
              // A mount namespace of its own without /proc: the same answers, and the
              // mask left as found, also when it changed between two reads.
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

// In the steady state a read sets the very mask in place: a file that another
// thread creates meanwhile always gets the mode the mask gives.
TEST(ProcessDefaults, ReadsInTheSteadyStateNeverChangeTheMaskForOtherThreads) {
  EXPECT_EQ(0, InChild([] {
              umask(022);
              if (process_ReadUmask() != 022) return 1;  // the first read, before the race
              char dir[] = "/tmp/defaults-XXXXXX";
              if (mkdtemp(dir) == nullptr) return 2;
              const std::string file = std::string(dir) + "/f";
              std::atomic<bool> stop{false};
              std::atomic<int> wrongModes{0};
              std::atomic<int> created{0};
              std::thread creator([&] {
                while (!stop.load()) {
                  const int fd = open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
                  if (fd < 0) continue;
                  struct stat st {};
                  if (fstat(fd, &st) != 0 || (st.st_mode & 0777) != 0644) wrongModes.fetch_add(1);
                  close(fd);
                  unlink(file.c_str());
                  created.fetch_add(1);
                }
              });
              int reads = 0;
              while (created.load() < 2000 || reads < 200000) {
                if (process_ReadUmask() != 022) return 3;
                ++reads;
              }
              stop = true;
              creator.join();
              rmdir(dir);
              return wrongModes.load() == 0 ? 0 : 4;
            }));
}

}  // namespace
