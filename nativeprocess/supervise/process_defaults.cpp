// The server's own nice value, file-creation mask and process group, from
// system calls only: getpriority(2), umask(2) and getpgrp(2).
//
// The mask has no read-only system call: umask(2) sets a mask and returns
// the one it replaced. The child cannot be left to keep what it inherits
// either: a start always hands the child an explicit mask, and a child that
// changes its credentials is prepared by the start helper, whose own mask is
// not the server's. So the mask is read here by setting it, under a lock
// (our reads never interleave), with the mask this read saw last as the
// value set, and 0777, the most restrictive, before the first read:
//
// - In the steady state the value set is the very mask in place: the one
//   system call changes nothing even for a moment, no file another thread
//   creates meanwhile gets another mode, and a umask(2) of another thread
//   cannot be lost between two of our calls (there is only one).
// - Only the first read, and the first read after other code changed the
//   mask, set a different value for the span of two system calls: 0777 the
//   first time (never looser), the previously seen mask afterwards. Java
//   itself has no way to change the mask, so that takes the server's own
//   native code, which then races with any reader of its mask anyway.
//
// /proc/self/status would show the mask without setting it, but reading it
// costs an open and a read that take tens of microseconds in a JVM with
// many threads, and it fails when the descriptor table is full or /proc is
// hidden; a start must then fail rather than guess a looser default. None
// of the three system calls here can fail that way.
#include "supervise/process_defaults.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

pthread_mutex_t swapLock = PTHREAD_MUTEX_INITIALIZER;
mode_t lastSeen = 0777;

}  // namespace

extern "C" {

NP_HIDDEN uint32_t process_ReadUmask() {
  pthread_mutex_lock(&swapLock);
  const mode_t mask = umask(lastSeen);
  if (mask != lastSeen) {
    umask(mask);
    lastSeen = mask;
  }
  pthread_mutex_unlock(&swapLock);
  return static_cast<uint32_t>(mask);
}

NP_HIDDEN int process_ReadDefaults(ProcessDefaults* defaults) {
  // -1 is a valid nice value: only errno tells a failure.
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, 0);
  if (nice == -1 && errno != 0) return errno;
  defaults->nice = nice;
  defaults->umask = process_ReadUmask();
  defaults->processGroup = getpgrp();
  return 0;
}

}  // extern "C"
