// The library's trace: every operation writes its lines here. Inside the JVM a
// line becomes a java.util.logging record (through LoggingUtils); where there
// is no usable JVM (a forked child, a thread the JVM does not know) it goes to
// standard output behind a time/process/thread prefix.
#pragma once

#include <jni.h>
#include <cstdarg>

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

// process_log with its arguments as a va_list.
extern "C" NP_HIDDEN void process_vlog(const char* format, va_list args);

// The trace of a child that runs in its parent's memory until its exec. It
// must not re-initialise the library's trace as a forked child does: that
// state is the parent's, and __jvm, the switches and the prefix id would
// change under the parent's feet. So the parent captures the values the
// re-initialisation would give a forked child, and the child's lines are
// composed from them on its own stack and written to standard output with
// one write, without stdio (whose lock another thread of the parent may
// hold). The lines are those a forked child writes.
struct LocalTrace {
  int enabled;    // __JNI_PROCESS_DEBUG present
  int entryExit;  // the parent's flag, or __JNI_PROCESS_ENTRYEXIT present
  int pid;        // the prefix id: the parent's main process id
};
// Called by the parent; reads the environment and the library's state.
extern "C" NP_HIDDEN LocalTrace process_log_child_state(void);
// Called by the child; touch nothing but the trace values and the stack.
extern "C" NP_HIDDEN void process_vlog_local(const LocalTrace* trace, const char* format, va_list args);
extern "C" NP_HIDDEN void process_log_local_entryexit(const LocalTrace* trace, int entry, const char* name);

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
