// Materialising the start helper; see start_helper.h.
#include "start/start_helper.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstddef>

#include "start/parent_memory_clone.h"
#include "start/unix_process.h"

// The helper's bytes, put into the library by start_helper_blob.S.
extern "C" const unsigned char tolvane_start_helper_begin[];
extern "C" const unsigned char tolvane_start_helper_end[];

namespace {

#ifndef MFD_EXEC
constexpr unsigned MFD_EXEC = 0x10U;
#endif

pthread_mutex_t gLock = PTHREAD_MUTEX_INITIALIZER;
int gFd = -1;
dev_t gDevice = 0;
ino_t gInode = 0;
int gUnavailable = 0;  // the errno that made the helper unusable for good

// The file's identity, by the system call (statx: the C library's fstat has
// a version newer than the oldest systems the library loads on). False when
// it cannot be had.
bool Identity(int fd, dev_t* device, ino_t* inode) {
  struct statx info {};
  if (syscall(SYS_statx, fd, "", AT_EMPTY_PATH, STATX_INO, &info) != 0) return false;
  *device = makedev(info.stx_dev_major, info.stx_dev_minor);
  *inode = info.stx_ino;
  return true;
}

// Still the helper's file: the same inode, with the seals the helper got.
bool StillOurs(int fd) {
  constexpr int kSeals = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL;
  if (fcntl(fd, F_GET_SEALS) != kSeals) return false;
  dev_t device = 0;
  ino_t inode = 0;
  // Without statx (before Linux 4.11) the seals alone tell: only an
  // in-memory file can carry them.
  if (!Identity(fd, &device, &inode)) return errno == ENOSYS;
  return device == gDevice && inode == gInode;
}

int CreateFile() {
  constexpr unsigned kFlags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
  // Kernels that know MFD_EXEC (6.3) may be told to make in-memory files
  // non-executable unless it is asked for; older ones refuse the flag.
  int fd = static_cast<int>(syscall(SYS_memfd_create, kStartHelperName, kFlags | MFD_EXEC));
  if (fd == -1 && errno == EINVAL) fd = static_cast<int>(syscall(SYS_memfd_create, kStartHelperName, kFlags));
  return fd;
}

bool Fill(int fd) {
  const unsigned char* p = tolvane_start_helper_begin;
  while (p < tolvane_start_helper_end) {
    const ssize_t n = write(fd, p, static_cast<size_t>(tolvane_start_helper_end - p));
    if (n == -1 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
  }
  // Nobody, not even a process that gets hold of the descriptor, can change
  // the helper from now on.
  return fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) == 0;
}

struct Probe {
  int fd;
};

int RunProbe(void* argument) {
  const int fd = static_cast<const Probe*>(argument)->fd;
  char probe[] = "probe";
  char* argv[] = {const_cast<char*>(kStartHelperName), probe, nullptr};
  char* envp[] = {nullptr};
  syscall(SYS_execveat, fd, "", argv, envp, AT_EMPTY_PATH);
  return 127;  // clone's routine returns: the child ends with it
}

// Whether the helper runs here at all (a security policy may forbid running
// in-memory files): once, when it is made.
int ProbeErrno(int fd) {
  Probe probe{fd};
  sigset_t callersMask;
  int err = 0;
  const pid_t pid = RunInParentMemory(RunProbe, &probe, &callersMask, &err);
  if (pid == -1) return err;
  int status = 0;
  pid_t waited = 0;
  do {
    waited = waitpid(pid, &status, __WALL);
  } while (waited == -1 && errno == EINTR);
  if (waited == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
  return EACCES;
}

}  // namespace

int StartHelperDescriptor() {
  pthread_mutex_lock(&gLock);
  int result = -1;
  int err = gUnavailable;
  if (err == 0) {
    if (gFd != -1 && !StillOurs(gFd)) gFd = -1;  // closed behind our back: not ours to close
    if (gFd == -1) {
      const int fd = CreateFile();
      dev_t device = 0;
      ino_t inode = 0;
      if (fd == -1) {
        err = errno;
      } else if (!Fill(fd) || (!Identity(fd, &device, &inode) && errno != ENOSYS)) {
        err = errno != 0 ? errno : EIO;
        close(fd);
      } else if (const int refused = ProbeErrno(fd); refused != 0) {
        err = refused;
        close(fd);
        gUnavailable = refused;
      } else {
        gFd = fd;
        gDevice = device;
        gInode = inode;
      }
      // Out of memory or descriptors is for now only: the next start tries
      // again. A kernel without in-memory files, or a policy against running
      // them, stays.
      if (err == ENOSYS || err == EPERM) gUnavailable = err;
    }
    result = gFd;
  }
  pthread_mutex_unlock(&gLock);
  if (result == -1) errno = err;
  return result;
}
