// Identity of the current process: its user, group and home directory.
#pragma once

#include <cstdint>

#include "base/status_codes.h"
#include "common/export.h"

// The readers report the process's real user and group (getuid, getgid) in
// UTF-8 into the caller's buffer, always terminated within its `size` bytes
// (a longer name is cut); the home directory is "/" when the entry has none.
// The setters look the name (native codepage) up and change the whole
// process's user or group id (a root process that changes its user takes
// that user's supplementary groups instead of root's).
NP_EXPORT int32_t unix_getUser(char* name, uint64_t size, int32_t* sysErr);
NP_EXPORT int32_t unix_getGroup(char* name, uint64_t size, int32_t* sysErr);
NP_EXPORT int32_t unix_getUserHomeDirectory(char* directory, uint64_t size, int32_t* sysErr);
NP_EXPORT int32_t unix_setUser(const char* user, int32_t* sysErr);
NP_EXPORT int32_t unix_setGroup(const char* group, int32_t* sysErr);

// The status a failed user or group lookup stands for: `notFoundStatus` when
// the entry simply does not exist (error 0 and the errors that mean the
// same), else the status of the error number.
extern "C" NP_HIDDEN int32_t unix_LookupFailureStatus(int error, int32_t notFoundStatus);
