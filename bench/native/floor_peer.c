/* The C floor of the interleaved start benchmark: a small process of its
 * own, linked only against the C library, that starts a child the cheapest
 * ways C has and waits for it. It is driven over standard input and output
 * like the JVM and Python peers: a line "run METHOD N" makes N starts and
 * answers
 *
 *   ok SELF_NS CHILDREN_NS T1 ... TN
 *
 * (the getrusage user+system time of this process and of its waited-for
 * children over the N starts, then each start's wall time in nanoseconds);
 * "methods" lists the methods, "quit" or the end of input ends it. Anything
 * else, or a start that fails, answers "error TEXT".
 *
 * Methods: posix_spawn and vfork_exec of /bin/true; posix_spawn_pipes and
 * vfork_exec_pipes of /bin/echo hello with three pipes (standard input,
 * output and error), the parent closing the input end at once and reading
 * both outputs to their end before waitpid.
 *
 * "kill N" is the floor of the kill figure: N children of /bin/sleep 600
 * (posix_spawn, each with a pidfd), a second to settle, then SIGKILL to each
 * in one loop and a waitpid of each in the same order; the same again with
 * the signal through each pidfd. It answers
 *
 *   ok kill_loop_us=.. kill_reaped_us=.. pidfd_loop_us=.. pidfd_reaped_us=..
 *
 * (the loop's time, and the time from the first signal to the last child
 * collected, in microseconds).
 *
 * The children inherit this process's standard output, which is the command
 * channel: /bin/true writes nothing, and the piped children write only into
 * their own pipes. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static char kTrue[] = "/bin/true";
static char kEcho[] = "/bin/echo";
static char kHello[] = "hello";
static char* kTrueArgv[] = {kTrue, NULL};
static char* kEchoArgv[] = {kEcho, kHello, NULL};

/* What /bin/echo hello writes; a piped start checks it got exactly that. */
static const char kExpected[] = "hello\n";

static char kSleep[] = "/bin/sleep";
static char kLong[] = "600";
static char* kSleepArgv[] = {kSleep, kLong, NULL};

static long long NowNs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static long long CpuNs(int who) {
  struct rusage u;
  getrusage(who, &u);
  return ((long long)u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000000LL +
         ((long long)u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1000LL;
}

/* 0 when pid exited with status 0, -1 otherwise. */
static int Reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status == 0 ? 0 : -1;
}

static int SpawnTrue(void) {
  pid_t pid = 0;
  if (posix_spawn(&pid, kTrue, NULL, NULL, kTrueArgv, environ) != 0) return -1;
  return Reap(pid);
}

static int VforkTrue(void) {
  pid_t pid = vfork();
  if (pid < 0) return -1;
  if (pid == 0) {
    execv(kTrue, kTrueArgv);
    _exit(127);
  }
  return Reap(pid);
}

/* Three pipes: in[0], out[1] and err[1] are the child's ends. Made with
 * O_CLOEXEC so that only the dup2'd copies reach the child. */
struct Pipes {
  int in[2];
  int out[2];
  int err[2];
};

static int OpenPipes(struct Pipes* p) {
  if (pipe2(p->in, O_CLOEXEC) != 0) return -1;
  if (pipe2(p->out, O_CLOEXEC) != 0) {
    close(p->in[0]);
    close(p->in[1]);
    return -1;
  }
  if (pipe2(p->err, O_CLOEXEC) != 0) {
    close(p->in[0]);
    close(p->in[1]);
    close(p->out[0]);
    close(p->out[1]);
    return -1;
  }
  return 0;
}

/* The parent's side after the start: closes the child's ends and the input,
 * reads standard output and error to their ends (both at once, as a caller
 * that cannot know which one the child fills first must), then reaps. */
static int FinishPiped(pid_t pid, struct Pipes* p) {
  close(p->in[0]);
  close(p->out[1]);
  close(p->err[1]);
  close(p->in[1]);
  char out[64];
  size_t got = 0;
  int ok = 1;
  struct pollfd fds[2] = {{p->out[0], POLLIN, 0}, {p->err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      ok = 0;
      break;
    }
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[256];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        open--;
      } else if (i == 0) {
        for (ssize_t k = 0; k < n && got < sizeof out; k++) out[got++] = buf[k];
      } else {
        ok = 0; /* echo writes nothing on its standard error */
      }
    }
  }
  for (int i = 0; i < 2; i++) {
    if (fds[i].fd >= 0) close(fds[i].fd);
  }
  int reaped = pid > 0 ? Reap(pid) : -1;
  if (!ok || got != sizeof kExpected - 1 || memcmp(out, kExpected, got) != 0) return -1;
  return reaped;
}

static int SpawnEchoPiped(void) {
  struct Pipes p;
  if (OpenPipes(&p) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, p.in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, p.out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, p.err[1], 2);
  pid_t pid = 0;
  if (posix_spawn(&pid, kEcho, &actions, NULL, kEchoArgv, environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return FinishPiped(pid, &p);
}

static int VforkEchoPiped(void) {
  struct Pipes p;
  if (OpenPipes(&p) != 0) return -1;
  pid_t pid = vfork();
  if (pid == 0) {
    if (dup2(p.in[0], 0) < 0 || dup2(p.out[1], 1) < 0 || dup2(p.err[1], 2) < 0) _exit(127);
    execv(kEcho, kEchoArgv);
    _exit(127);
  }
  return FinishPiped(pid, &p);
}

struct Method {
  const char* name;
  int (*start)(void);
};

static const struct Method kMethods[] = {
    {"posix_spawn", SpawnTrue},
    {"vfork_exec", VforkTrue},
    {"posix_spawn_pipes", SpawnEchoPiped},
    {"vfork_exec_pipes", VforkEchoPiped},
};
enum { kMethodCount = sizeof kMethods / sizeof kMethods[0] };

static void Run(const char* name, long n) {
  const struct Method* m = NULL;
  for (int i = 0; i < kMethodCount; i++) {
    if (strcmp(kMethods[i].name, name) == 0) m = &kMethods[i];
  }
  if (m == NULL) {
    printf("error unknown method %s\n", name);
    return;
  }
  if (n <= 0 || n > 1000000) {
    printf("error bad count %ld\n", n);
    return;
  }
  long long* times = malloc((size_t)n * sizeof *times);
  if (times == NULL) {
    printf("error out of memory\n");
    return;
  }
  long long self0 = CpuNs(RUSAGE_SELF);
  long long kids0 = CpuNs(RUSAGE_CHILDREN);
  for (long i = 0; i < n; i++) {
    long long t0 = NowNs();
    int r = m->start();
    times[i] = NowNs() - t0;
    if (r != 0) {
      printf("error %s: start %ld failed (errno %d)\n", name, i, errno);
      free(times);
      return;
    }
  }
  long long self = CpuNs(RUSAGE_SELF) - self0;
  long long kids = CpuNs(RUSAGE_CHILDREN) - kids0;
  printf("ok %lld %lld", self, kids);
  for (long i = 0; i < n; i++) printf(" %lld", times[i]);
  printf("\n");
  free(times);
}

/* One round of the kill floor: the loop's time and the time to the last
 * collection, in microseconds, or -1 when a child could not be started. */
static int KillRound(long n, int throughPidfd, long long* loopUs, long long* reapedUs) {
  pid_t* pids = calloc((size_t)n, sizeof *pids);
  int* fds = calloc((size_t)n, sizeof *fds);
  if (pids == NULL || fds == NULL) {
    free(pids);
    free(fds);
    return -1;
  }
  long started = 0;
  for (; started < n; started++) {
    if (posix_spawn(&pids[started], kSleep, NULL, NULL, kSleepArgv, environ) != 0) break;
    fds[started] = (int)syscall(SYS_pidfd_open, pids[started], 0);
  }
  sleep(1);
  long long t0 = NowNs();
  for (long i = 0; i < started; i++) {
    if (throughPidfd && fds[i] >= 0) {
      syscall(SYS_pidfd_send_signal, fds[i], SIGKILL, NULL, 0);
    } else {
      kill(pids[i], SIGKILL);
    }
  }
  long long t1 = NowNs();
  for (long i = 0; i < started; i++) {
    while (waitpid(pids[i], NULL, 0) == -1 && errno == EINTR) {
    }
    if (fds[i] >= 0) close(fds[i]);
  }
  long long t2 = NowNs();
  free(pids);
  free(fds);
  *loopUs = (t1 - t0) / 1000;
  *reapedUs = (t2 - t0) / 1000;
  return started == n ? 0 : -1;
}

static void Kill(long n) {
  if (n <= 0 || n > 100000) {
    printf("error bad count %ld\n", n);
    return;
  }
  long long loop = 0, reaped = 0, pidfdLoop = 0, pidfdReaped = 0;
  if (KillRound(n, 0, &loop, &reaped) != 0 || KillRound(n, 1, &pidfdLoop, &pidfdReaped) != 0) {
    printf("error kill: a child could not be started (errno %d)\n", errno);
    return;
  }
  printf("ok kill_loop_us=%lld kill_reaped_us=%lld pidfd_loop_us=%lld pidfd_reaped_us=%lld\n", loop, reaped,
         pidfdLoop, pidfdReaped);
}

int main(void) {
  char line[256];
  while (fgets(line, sizeof line, stdin) != NULL) {
    char word[32] = "";
    char name[64] = "";
    long n = 0;
    int fields = sscanf(line, "%31s %63s %ld", word, name, &n);
    if (fields >= 1 && strcmp(word, "quit") == 0) break;
    if (fields >= 1 && strcmp(word, "methods") == 0) {
      printf("ok");
      for (int i = 0; i < kMethodCount; i++) printf(" %s", kMethods[i].name);
      printf("\n");
    } else if (fields == 3 && strcmp(word, "run") == 0) {
      Run(name, n);
    } else if (fields >= 2 && strcmp(word, "kill") == 0) {
      Kill(atol(name));
    } else {
      printf("error unknown command\n");
    }
    fflush(stdout);
  }
  return 0;
}
