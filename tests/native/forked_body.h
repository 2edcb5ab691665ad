// A test body run in a forked process of its own, bounded by wall time from
// this side. The body's own alarm is not enough: a body that blocks signals
// (a start blocks them around its clone) or is stopped never gets it, and
// once it has died, whatever it started (a forked child still preparing, a
// grandchild) can hold the pipe this side reads, so a read to the end of the
// data would wait for them. Here the body dies with this process
// (PR_SET_PDEATHSIG), leads a process group of its own, which is killed once
// the body has ended or overrun its time, and the output is read only as long
// as the body runs (and briefly after, for what is still in the pipe).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <string>

namespace spawn_test {

// The test deadline's watcher kills these groups too when it ends a test
// (test_deadline.cpp).
void NoteForkedBodyGroup(pid_t group, bool running);

struct ForkedRun {
  int status;       // exit code, or 128 + the signal that ended the body; -1: not run
  std::string out;  // what the body wrote to the descriptor it was given
  bool overran;     // killed here after `seconds` (and a margin) of wall time
};

// Runs body(fd) in a forked process with an alarm of `seconds`; whatever it
// writes to fd comes back in out. The body's return value is its exit code.
inline ForkedRun RunForked(const std::function<int(int)>& body, unsigned seconds) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {-1, "pipe failed", false};
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    close(fds[0]);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before the setting has closed the read end. (Its
    // id says nothing in a PID namespace of the body's own.)
    pollfd reader{fds[1], 0, 0};
    if (poll(&reader, 1, 0) == 1 && (reader.revents & POLLERR) != 0) _exit(126);
    alarm(seconds);
    _exit(body(fds[1]));
  }
  close(fds[1]);
  if (pid == -1) {
    close(fds[0]);
    return {-1, "fork failed", false};
  }
  setpgid(pid, pid);  // here as well: either side may run first
  NoteForkedBodyGroup(pid, true);
  using Clock = std::chrono::steady_clock;
  // The margin lets the body's own alarm come first where it can.
  auto deadline = Clock::now() + std::chrono::seconds(seconds) + std::chrono::seconds(5);
  ForkedRun run{-1, "", false};
  bool ended = false;
  bool eof = false;
  for (;;) {
    if (!ended) {
      int status = 0;
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == 0 && Clock::now() >= deadline) {
        run.overran = true;
        kill(-pid, SIGKILL);
        r = waitpid(pid, &status, 0);
      }
      if (r == pid || r == -1) {
        ended = true;
        if (r == pid) run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // What the body left in its group goes with it; what is still in
        // the pipe is read for at most one more second.
        kill(-pid, SIGKILL);
        deadline = Clock::now() + std::chrono::seconds(1);
      }
    } else if (eof || Clock::now() >= deadline) {
      break;
    }
    if (eof) {
      usleep(10000);
      continue;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      char buf[4096];
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n > 0) {
        run.out.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        eof = true;
      }
    }
  }
  close(fds[0]);
  NoteForkedBodyGroup(pid, false);
  if (run.overran) {
    run.out +=
        "[test body did not end within " + std::to_string(seconds) + " s: killed with its process group]";
  }
  return run;
}

}  // namespace spawn_test
