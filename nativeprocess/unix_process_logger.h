// The library's trace: every operation writes its lines here. Inside the JVM a
// line becomes a java.util.logging record (through LoggingUtils); where there
// is no usable JVM (a forked child, a thread the JVM does not know) it goes to
// standard output behind a time/process/thread prefix.
#pragma once

#include <jni.h>

#include "../common/export.h"

NP_EXPORT void process_log_init_dbg(JavaVM* vm);
NP_EXPORT void process_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
NP_EXPORT void process_log_entry(const char* name);
NP_EXPORT void process_log_exit(const char* name);
NP_EXPORT int process_log_is_dbg_enabled(void);
NP_EXPORT int process_log_is_entryexit_enabled(void);

// Trace state; written only by process_log_init_dbg.
extern "C" NP_HIDDEN int __proc_dbg_enabled;
extern "C" NP_HIDDEN int __proc_entryexit_enabled;
extern "C" NP_HIDDEN int __proc_dbg_pid;
extern "C" NP_HIDDEN JavaVM* __jvm;

// Sizes of the trace's stack buffers.
inline constexpr int kTraceMessageSize = 1948;
inline constexpr int kTraceLineSize = 2048;
inline constexpr int kTraceEntryExitSize = 2048;

// The bracket every operation puts around itself.
struct TraceScope {
  const char* name;
  explicit TraceScope(const char* n) : name(n) { process_log_entry(name); }
  ~TraceScope() { process_log_exit(name); }
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;
};
