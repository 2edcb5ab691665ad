// The library's trace: every operation writes its lines here. Inside the JVM a
// line becomes a java.util.logging record (through jni/trace_java.cpp); where there
// is no usable JVM (a forked child, a thread the JVM does not know) it goes to
// standard output behind a time/process/thread prefix.
#pragma once

#include <cstdarg>

#include "child/child_trace.h"
#include "common/export.h"

// The JVM's handle as jni.h declares it: the trace keeps it, and the process
// core, which includes this header, stays free of JNI.
struct JavaVM_;
typedef JavaVM_ JavaVM;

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

// The trace state a child gets (see child_trace.h): what the
// re-initialisation of a forked child's trace would give. Called by the
// parent; reads the environment and the library's state.
extern "C" NP_HIDDEN LocalTrace process_log_child_state(void);

// Around the outermost operation of a thread: inside the JVM, the library's
// logger is asked at the operation's first line whether it keeps FINER
// records, and the operation's lines are dropped before they are formatted
// when it does not (a level raised while an operation runs applies from the
// next operation on). Lines outside any operation are handed over one by one.
extern "C" NP_HIDDEN void process_trace_operation_begin(void);
extern "C" NP_HIDDEN void process_trace_operation_end(void);

// The bracket every operation puts around itself.
struct TraceScope {
  const char* name;
  explicit TraceScope(const char* n) : name(n) {
    process_trace_operation_begin();
    process_log_entry(name);
  }
  ~TraceScope() {
    process_log_exit(name);
    process_trace_operation_end();
  }
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;
};
