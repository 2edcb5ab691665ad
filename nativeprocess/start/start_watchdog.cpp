// The watchdog of the starts in the parent's memory; see start_watchdog.h.
#include "start/start_watchdog.h"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <ctime>

#include "common/sys_calls.h"

namespace {

constexpr int64_t kNever = INT64_MAX;

pthread_mutex_t gLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t gWake;
bool gStarted = false;
StartWatch* gWatches = nullptr;
// When the thread looks again unless woken (kNever: only when woken), and
// the latest deadline ever watched. A start needs to wake the thread only
// when its deadline comes before the thread looks anyway. Starts one after
// the other have ever later deadlines, so the thread, once its watches are
// gone, waits on until the latest deadline it knew before it waits for good:
// a run of starts then wakes it once, not once per start (each wake-up is a
// switch to another processor while the start waits on the lock).
int64_t gWakeAt = kNever;
int64_t gLatest = 0;

pid_t Load(const pid_t* slot) { return __atomic_load_n(slot, __ATOMIC_ACQUIRE); }

const pid_t* Timed(const StartWatch& watch) {
  return watch.timesGrandchild ? &watch.grandchild : &watch.child;
}

// Kills what is due; returns the earliest deadline still to come (0: none).
int64_t KillDue(int64_t now) {
  int64_t next = 0;
  for (StartWatch* w = gWatches; w != nullptr; w = w->next) {
    if (w->fired) continue;
    int64_t due = w->deadline;
    if (w->deadline <= now) {
      w->fired = KillWhileStillStarting(Timed(*w));
      if (w->fired) continue;
      // Not killed, so looked at again in a millisecond, until the starting
      // thread unwatches it: an empty slot means either that the process has
      // exec'd or ended (the starting thread is about to wake and unwatch
      // it) or that the clone has not set the id yet (a deadline that came
      // first must still end that process once it exists).
      due = now + 1'000'000;
    }
    if (next == 0 || due < next) next = due;
  }
  return next;
}

void* Watch(void*) {
  pthread_mutex_lock(&gLock);
  for (;;) {
    const int64_t now = MonotonicNanos();
    int64_t next = KillDue(now);
    if (next == 0 && gLatest > now) next = gLatest;
    gWakeAt = next == 0 ? kNever : next;
    if (next == 0) {
      pthread_cond_wait(&gWake, &gLock);
    } else {
      const timespec until{static_cast<time_t>(next / 1'000'000'000),
                           static_cast<long>(next % 1'000'000'000)};
      pthread_cond_timedwait(&gWake, &gLock, &until);
    }
  }
  return nullptr;
}

// A forked child has no watchdog thread (only the forking thread is
// copied), and the lock may have been held by another thread at the fork: it
// starts afresh.
void BeforeFork() { pthread_mutex_lock(&gLock); }
void AfterForkInParent() { pthread_mutex_unlock(&gLock); }
void AfterForkInChild() {
  gStarted = false;
  gWatches = nullptr;
  gWakeAt = kNever;
  gLatest = 0;
  pthread_mutex_unlock(&gLock);
}

// Under gLock. The thread takes no signal: the JVM's handlers are for its
// own threads, and nothing here may be interrupted.
int StartThread() {
  if (gStarted) return 0;
  static bool handlersRegistered = false;
  if (!handlersRegistered) {
    if (const int rc = pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild); rc != 0) return rc;
    handlersRegistered = true;
  }
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  pthread_cond_init(&gWake, &attributes);
  pthread_condattr_destroy(&attributes);
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pthread_attr_t threadAttributes;
  pthread_attr_init(&threadAttributes);
  pthread_attr_setdetachstate(&threadAttributes, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&threadAttributes, size_t{64} * 1024);
  pthread_t thread;
  const int rc = pthread_create(&thread, &threadAttributes, Watch, nullptr);
  pthread_attr_destroy(&threadAttributes);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (rc != 0) {
    pthread_cond_destroy(&gWake);
    return rc;
  }
  gStarted = true;
  return 0;
}

}  // namespace

bool WatchStart(StartWatch* watch) {
  pthread_mutex_lock(&gLock);
  if (const int rc = StartThread(); rc != 0) {
    pthread_mutex_unlock(&gLock);
    errno = rc;
    return false;
  }
  watch->fired = false;
  watch->next = gWatches;
  gWatches = watch;
  if (watch->deadline > gLatest) gLatest = watch->deadline;
  if (watch->deadline < gWakeAt) pthread_cond_signal(&gWake);
  pthread_mutex_unlock(&gLock);
  return true;
}

bool UnwatchStart(StartWatch* watch) {
  pthread_mutex_lock(&gLock);
  for (StartWatch** link = &gWatches; *link != nullptr; link = &(*link)->next) {
    if (*link == watch) {
      *link = watch->next;
      break;
    }
  }
  const bool fired = watch->fired;
  pthread_mutex_unlock(&gLock);
  return fired;
}

bool KillWhileStillStarting(const pid_t* slot) {
  const pid_t pid = Load(slot);
  if (pid <= 0) return false;
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd == -1) {
    if (errno == ESRCH) return false;  // gone already
    // No pidfds here (before Linux 5.3, or a filter that refuses them).
    return Load(slot) == pid && kill(pid, SIGKILL) == 0;
  }
  // Still in the slot after the pidfd was taken: the pidfd is that process's.
  const bool sent = Load(slot) == pid && syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0;
  close(pidfd);
  return sent;
}
