// /proc/<pid>/stat: see proc_stat.h.
#include "supervise/proc_stat.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "common/sys_calls.h"

namespace {

// The fields are counted from the last ')': the command name (comm) may hold
// blanks and parentheses, and everything after it is numbers and the state
// letter. A process's comm is at most 15 bytes (TASK_COMM_LEN, 16 with its
// terminator), but the kernel writes a kernel thread's full name there, which
// it formats into 64 bytes. With a pid of at most 10 digits and the 19 fields
// between the state and the start time at most 21 bytes each, 1024 bytes
// always reach field 22.
constexpr size_t kStatText = 1024;
constexpr int kStateField = 3;
constexpr int kStartTimeField = 22;

}  // namespace

bool ParseProcStat(std::string_view text, ProcStat* stat) {
  const size_t paren = text.rfind(')');
  if (paren == std::string_view::npos || paren + 2 >= text.size() || text[paren + 1] != ' ') return false;
  std::string_view rest = text.substr(paren + 2);
  stat->state = rest[0];
  stat->startTicks = -1;
  for (int field = kStateField; field < kStartTimeField; ++field) {
    const size_t blank = rest.find(' ');
    if (blank == std::string_view::npos) return true;
    rest.remove_prefix(blank + 1);
  }
  int64_t ticks = 0;
  for (size_t i = 0; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i)
    ticks = ticks * 10 + (rest[i] - '0');
  stat->startTicks = ticks;
  return true;
}

int ReadProcStat(pid_t pid, ProcStat* stat) {
  if (pid <= 0) return -EINVAL;
  std::array<char, 64> path{};
  std::snprintf(path.data(), path.size(), "/proc/%d/stat", static_cast<int>(pid));
  const UniqueFd file(open(path.data(), O_RDONLY | O_CLOEXEC));
  if (file.fd == -1) return errno == ENOENT ? -ESRCH : -errno;
  std::array<char, kStatText> text{};
  const ssize_t got = RetryOnEintr([&] { return read(file.fd, text.data(), text.size()); });
  if (got == -1) return -errno;
  // A process that ended between the open and the read leaves nothing.
  if (got == 0) return -ESRCH;
  return ParseProcStat(std::string_view(text.data(), static_cast<size_t>(got)), stat) ? 0 : -EIO;
}
