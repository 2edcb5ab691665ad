// The trace lines of a child between its making and its exec.
//
// A child must not use the library's trace: in a child that shares its
// parent's memory that state (the JVM pointer, the switches, the prefix id) is
// the parent's, and in a forked child its lock may be held by a thread that
// does not exist there. So the parent captures the values a forked child's
// re-initialised trace would have, and the child composes its lines from them
// on its own stack and writes each with one write to standard output: the
// same bytes a forked child's print and flush produce. This file is also
// linked into the start helper, so it depends on nothing but the C library's
// formatting and write.
#pragma once

#include <cstdarg>

#include "common/export.h"

struct LocalTrace {
  int enabled;      // __JNI_PROCESS_DEBUG present
  int entryExit;    // the parent's flag, or __JNI_PROCESS_ENTRYEXIT present
  int pid;          // the prefix id: the parent's main process id
  unsigned thread;  // the prefix thread: the starting thread's
};

// Sizes of the trace's stack buffers.
inline constexpr int kTraceMessageSize = 1948;
inline constexpr int kTraceLineSize = 2048;
inline constexpr int kTraceEntryExitSize = 2048;

extern "C" NP_HIDDEN void process_vlog_local(const LocalTrace* trace, const char* format, va_list args);
extern "C" NP_HIDDEN void process_log_local_entryexit(const LocalTrace* trace, int entry, const char* name);

// The composition the library's own trace shares.
NP_HIDDEN void ComposeMessage(char (&message)[kTraceMessageSize], const char* format, va_list args);
NP_HIDDEN void ComposeLine(char (&line)[kTraceLineSize], int pid, unsigned thread, const char* message);
NP_HIDDEN void ComposeEntryExit(char (&text)[kTraceEntryExitSize], bool entry, const char* name);
