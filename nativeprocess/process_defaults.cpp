// The server's own nice value, file-creation mask and process group.
//
// The nice value and the process group come from getpriority(2) and
// getpgrp(2). The mask has no read-only system call: umask(2) only swaps it.
// Swapping it out and back is a race with every other thread of the server —
// a file created in between gets the temporary mask, and a umask(2) of
// another thread in between is undone — so the mask is read from the
// "Umask:" line of /proc/self/status, which every kernel since 4.7 shows and
// which costs one open and one read of a descriptor private to this call.
// Only where that line is missing (an older kernel, /proc not mounted) is
// the mask swapped, under a lock and with the value seen last, so that in
// the steady state the swap writes the very mask that is already in place
// and nothing changes even for a moment; the race remains only for the
// first read after another thread changed the mask.
#include "process_defaults.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace {

pthread_mutex_t swapLock = PTHREAD_MUTEX_INITIALIZER;
mode_t lastSeen = 022;

// The mask from /proc/self/status, or -1 when it cannot be read there.
int UmaskFromStatus() {
  const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd == -1) return -1;
  // "Umask:" is the second line (after "Name:"), far inside the first 512 bytes.
  std::array<char, 512> text{};
  ssize_t got;
  do {
    got = read(fd, text.data(), text.size() - 1);
  } while (got == -1 && errno == EINTR);
  close(fd);
  if (got <= 0) return -1;
  text[static_cast<size_t>(got)] = '\0';
  const char* line = std::strstr(text.data(), "\nUmask:");
  if (line == nullptr) return -1;
  const char* p = line + 7;
  while (*p == ' ' || *p == '\t') ++p;
  int mask = 0;
  int digits = 0;
  for (; *p >= '0' && *p <= '7'; ++p, ++digits) mask = mask * 8 + (*p - '0');
  return digits > 0 && mask <= 0777 ? mask : -1;
}

}  // namespace

extern "C" {

NP_HIDDEN uint32_t process_ReadUmask() {
  if (const int mask = UmaskFromStatus(); mask >= 0) return static_cast<uint32_t>(mask);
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
