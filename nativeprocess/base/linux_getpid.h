// The process id by which the rest of the system knows this process, under
// either Linux thread library.
#pragma once

#include <cstdint>

#include "common/export.h"

NP_EXPORT int32_t linux_getpid(void);
NP_EXPORT void linux_reset_pid(void);
// In a child made by a raw clone3 (no fork handlers ran): what the fork
// handler does, the lock of the cached id made anew.
extern "C" NP_HIDDEN void linux_reset_pid_lock(void);
NP_EXPORT void* linux_determine_mainpid(void* pidInOut);

// The field after "PPid:<TAB>" in a /proc/<id>/status line, or 0 when the line
// does not hold a positive decimal id.
extern "C" NP_HIDDEN int32_t linux_parse_ppid_line(const char* line);
