// Process descriptors, the reaper's epoll set and /proc/<pid>/stat: see
// reaper.h.
#include "supervise/reaper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/sys_calls.h"
#include "supervise/proc_stat.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace {

// Cleared once the kernel has refused waitid(P_PIDFD) (5.3 has process
// descriptors but can wait on them only from 5.4).
std::atomic<bool> waitByPidfd{true};

int Negated(int result) { return result == -1 ? -errno : result; }

// The wait status waitpid(2) would have given for the siginfo of waitid(2).
int64_t WaitStatus(const siginfo_t& info) {
  const int status = info.si_status;
  switch (info.si_code) {
    case CLD_EXITED:
      return static_cast<int64_t>(status & 0xff) << 8;
    case CLD_DUMPED:
      return static_cast<int64_t>((status & 0x7f) | 0x80);
    default:  // CLD_KILLED
      return static_cast<int64_t>(status & 0x7f);
  }
}

int Watch(int epfd, int fd, int64_t token, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = static_cast<uint64_t>(token);
  return Negated(epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev));
}

}  // namespace

extern "C" {

NP_HIDDEN int reaper_pidfd_open(pid_t pid) {
  if (pid <= 0) return -EINVAL;
  return Negated(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
}

NP_HIDDEN int reaper_signal(int pidfd, pid_t pid, int sig) {
  if (pidfd >= 0) {
    return Negated(RetryOnEintr(
        [&] { return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }));
  }
  // kill(0) and kill(-1) would address a group or every process.
  if (pid <= 0) return -EINVAL;
  return Negated(RetryOnEintr([&] { return kill(pid, sig); }));
}

NP_HIDDEN int reaper_signal_group(pid_t pgid, int sig) {
  if (pgid <= 1) return -EINVAL;
  return Negated(RetryOnEintr([&] { return killpg(pgid, sig); }));
}

namespace {

// waitid as the system call, whose last argument is the resource use.
int WaitId(int idType, id_t id, siginfo_t* info, int options, rusage* usage) {
  return static_cast<int>(syscall(SYS_waitid, idType, id, info, options, usage));
}

}  // namespace

NP_HIDDEN int64_t reaper_collect(int pidfd, pid_t pid, rusage* usage) {
  siginfo_t info;
  int r = -1;
  for (;;) {
    std::memset(&info, 0, sizeof info);
    const bool byPidfd = pidfd >= 0 && waitByPidfd.load(std::memory_order_relaxed);
    if (byPidfd) {
      r = WaitId(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG, usage);
      if (r == -1 && errno == EINVAL) {
        waitByPidfd.store(false, std::memory_order_relaxed);
        continue;
      }
    } else {
      if (pid <= 0) return -EINVAL;
      r = WaitId(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG, usage);
    }
    if (r == -1 && errno == EINTR) continue;
    break;
  }
  if (r == -1) return -errno;
  if (info.si_pid == 0) return kReaperNotEnded;
  return WaitStatus(info);
}

NP_HIDDEN int reaper_create(int* wake) {
  const int epfd = epoll_create1(EPOLL_CLOEXEC);
  if (epfd == -1) return -errno;
  const int efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd == -1) {
    const int err = errno;
    close(epfd);
    return -err;
  }
  // The wake-up descriptor is reported every time.
  if (const int r = Watch(epfd, efd, 0, EPOLLIN); r != 0) {
    close(efd);
    close(epfd);
    return r;
  }
  *wake = efd;
  return epfd;
}

NP_HIDDEN int reaper_watch(int epfd, int fd, int64_t token) {
  // Once: the reaper then either collects the process, which closes the
  // descriptor, or looks at it by polling, so it never needs to hear again.
  return Watch(epfd, fd, token, EPOLLIN | EPOLLONESHOT);
}

NP_HIDDEN int reaper_unwatch(int epfd, int fd) {
  return Negated(epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr));
}

NP_HIDDEN int reaper_wait(int epfd, int wake, int64_t* tokens, int capacity, int timeoutMillis) {
  std::array<epoll_event, kReaperBatch> events{};
  const int n =
      epoll_wait(epfd, events.data(), capacity < kReaperBatch ? capacity : kReaperBatch, timeoutMillis);
  if (n == -1) return errno == EINTR ? 0 : -errno;
  for (int i = 0; i < n; ++i) {
    tokens[i] = static_cast<int64_t>(events[static_cast<size_t>(i)].data.u64);
    if (tokens[i] == 0) {
      uint64_t count = 0;
      [[maybe_unused]] const ssize_t drained = read(wake, &count, sizeof count);
    }
  }
  return n;
}

NP_HIDDEN int reaper_await_end(int pidfd, int timeoutMillis) {
  pollfd p{pidfd, POLLIN, 0};
  const int n = poll(&p, 1, timeoutMillis);
  if (n == -1) return errno == EINTR ? 0 : -errno;
  return n > 0 ? 1 : 0;
}

NP_HIDDEN int reaper_wake(int wake) {
  const uint64_t one = 1;
  const ssize_t r = RetryOnEintr([&] { return write(wake, &one, sizeof one); });
  // A full counter (EAGAIN) already means "wake up".
  return r == -1 && errno != EAGAIN ? -errno : 0;
}

NP_HIDDEN int reaper_stat(pid_t pid, char* state, int64_t* startTicks) {
  ProcStat stat;
  if (const int r = ReadProcStat(pid, &stat); r != 0) return r;
  if (stat.startTicks < 0) return -EIO;
  *state = stat.state;
  *startTicks = stat.startTicks;
  return 0;
}

NP_HIDDEN int64_t reaper_boot_ticks() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  const int64_t hz = sysconf(_SC_CLK_TCK);
  return static_cast<int64_t>(now.tv_sec) * hz + static_cast<int64_t>(now.tv_nsec) * hz / 1'000'000'000;
}

}  // extern "C"
