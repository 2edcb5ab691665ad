// What a child of the server inherits unless told otherwise: the server's
// nice value, file-creation mask and process group, read for every start by
// system calls alone (no /proc).
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "common/export.h"

struct ProcessDefaults {
  int nice;
  uint32_t umask;
  pid_t processGroup;
};

extern "C" {

// 0, or the errno of the read that failed (the result is then unusable).
NP_HIDDEN int process_ReadDefaults(ProcessDefaults* defaults);

// The file-creation mask, read by setting it under a lock: to the value it
// had at the previous read, so that in the steady state nothing changes even
// for a moment (see the source for the first read and after a change).
NP_HIDDEN uint32_t process_ReadUmask();

}  // extern "C"
