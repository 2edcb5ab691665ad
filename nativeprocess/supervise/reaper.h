// Supervision of processes by process descriptors: watching for their end
// with epoll, collecting a child's status, signalling exactly the process a
// descriptor stands for, and reading a process's identity from /proc.
//
// These are the building blocks of the public Java API's one reaper thread;
// the raw process core (unix_process) neither uses nor knows them. Every
// function returns a negated errno on failure. Two of them block, each as
// long as its caller tells it (a negative time: until something comes):
// reaper_wait and reaper_await_end; none of the others ever does.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>

#include "common/export.h"

// Result of reaper_collect while the process is still running.
inline constexpr int64_t kReaperNotEnded = -1'000'000;
// The most tokens one reaper_wait reports.
inline constexpr int kReaperBatch = 256;

extern "C" {

// A process descriptor (close-on-exec) for pid, or -errno (-ENOSYS on a
// kernel before 5.3).
NP_HIDDEN int reaper_pidfd_open(pid_t pid);

// Sends sig to the process the descriptor stands for; without a descriptor
// (pidfd < 0) to pid. 0 or -errno (-ESRCH: the process is gone).
NP_HIDDEN int reaper_signal(int pidfd, pid_t pid, int sig);

// Sends sig to every member of the process group pgid (> 1). 0 or -errno.
NP_HIDDEN int reaper_signal_group(pid_t pgid, int sig);

// Collects the status of an ended child without blocking: its wait status as
// waitpid(2) encodes it, kReaperNotEnded while it runs, or -errno (-ECHILD:
// someone else collected it, or the kernel did because SIGCHLD is ignored).
// The descriptor is used where the kernel can (5.4 and later), else the pid:
// a child that has not been collected keeps its id, so the pid is exact.
// `usage`, when not null, receives the child's resource use once it is
// collected (the kernel's waitid gives it; the C library's does not pass it).
NP_HIDDEN int64_t reaper_collect(int pidfd, pid_t pid, struct rusage* usage = nullptr);

// An epoll set with an eventfd in it, registered under token 0. Returns the
// epoll descriptor and stores the eventfd in *wake; -errno on failure.
NP_HIDDEN int reaper_create(int* wake);

// Adds a descriptor to the set, reported under token once, when it becomes
// readable. 0 or -errno.
NP_HIDDEN int reaper_watch(int epfd, int fd, int64_t token);

// Takes a descriptor out of the set again (its watcher looks at it itself
// for a while). 0 or -errno.
NP_HIDDEN int reaper_unwatch(int epfd, int fd);

// Waits for readable descriptors and stores up to capacity tokens: their
// count, 0 on a time-out or an interruption, or -errno. The wake-up token 0
// is drained here and reported like any other.
NP_HIDDEN int reaper_wait(int epfd, int wake, int64_t* tokens, int capacity, int timeoutMillis);

// Waits at most timeoutMillis for the process of the descriptor to end: 1
// when it has, 0 on a time-out or an interruption, or -errno.
NP_HIDDEN int reaper_await_end(int pidfd, int timeoutMillis);

// Makes reaper_wait return now.
NP_HIDDEN int reaper_wake(int wake);

// State letter (field 3) and start time in clock ticks after boot (field 22)
// of /proc/<pid>/stat. 0 or -errno (-ESRCH when no such process exists).
NP_HIDDEN int reaper_stat(pid_t pid, char* state, int64_t* startTicks);

// The boot-time clock in the clock ticks of /proc/<pid>/stat.
NP_HIDDEN int64_t reaper_boot_ticks();

}  // extern "C"
