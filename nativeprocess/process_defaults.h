// What a child of the server inherits unless told otherwise: the server's
// nice value, file-creation mask and process group, read for every start.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "../common/export.h"

struct ProcessDefaults {
  int nice;
  uint32_t umask;
  pid_t processGroup;
};

extern "C" {

// 0, or the errno of the read that failed (the result is then unusable).
NP_HIDDEN int process_ReadDefaults(ProcessDefaults* defaults);

// The file-creation mask. Exact and free of side effects where the kernel
// shows it in /proc/self/status (Linux 4.7 and later); elsewhere read by
// setting it and setting it back under a lock (see the source for the race).
NP_HIDDEN uint32_t process_ReadUmask();

}  // extern "C"
