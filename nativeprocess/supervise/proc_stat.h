// /proc/<pid>/stat, read and parsed in one place for the reaper and for the
// raw process core.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>

#include "common/export.h"

// The fields of /proc/<pid>/stat that the library uses.
struct ProcStat {
  char state = 0;           // field 3: 'R', 'S', 'Z', ...
  int64_t startTicks = -1;  // field 22, clock ticks after boot; -1 when absent
};

// Parses the text of /proc/<pid>/stat: "pid (comm) state ppid ...". False
// when no state letter can be found.
NP_HIDDEN bool ParseProcStat(std::string_view text, ProcStat* stat);

// Reads and parses /proc/<pid>/stat: 0, -ESRCH when no such process exists,
// -EIO when the text cannot be parsed, or another -errno.
NP_HIDDEN int ReadProcStat(pid_t pid, ProcStat* stat);
