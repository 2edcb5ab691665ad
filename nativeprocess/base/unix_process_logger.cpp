// Trace log of libnativeprocess.
//
// Inside the JVM every line is handed to java.util.logging, so the server's
// logging configuration decides what is kept; the native side does no
// filtering of its own. A forked child must never call into the JVM it
// copied, so process creation re-initialises the trace with no JVM there, and
// the child's lines go to its standard output (only when __JNI_PROCESS_DEBUG
// is set). The trace allocates nothing and takes no lock while logging, which
// is what makes it usable between fork and exec.
#include "base/unix_process_logger.h"

#include <pthread.h>
#include <unistd.h>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/linux_getpid.h"
#include "base/trace_java.h"

int __proc_dbg_enabled = 0;
int __proc_entryexit_enabled = 0;
int __proc_dbg_pid = 0;
JavaVM* __jvm = nullptr;

namespace {

pthread_mutex_t __proc_dbg_mutex = PTHREAD_MUTEX_INITIALIZER;
// The calling thread's operations in progress, and what the logger said at
// the first line of the outermost one (1 keeps, -1 drops, 0 not asked or no
// answer: ask at the next line), packed into the thread's value of one key.
// A key rather than a thread_local: that would need either the dynamic
// linker's __tls_get_addr (a dependency besides the C library) or a share of
// the static TLS block, which a library loaded late may not get.
// The flag is read without pthread_once by a thread that writes a line
// outside any operation; only the threads that began one rely on its value.
pthread_once_t operationKeyOnce = PTHREAD_ONCE_INIT;
pthread_key_t operationKey;
std::atomic<bool> haveOperationKey{false};

void MakeOperationKey() {
  if (pthread_key_create(&operationKey, nullptr) == 0)
    haveOperationKey.store(true, std::memory_order_release);
}

struct Operations {
  uintptr_t depth = 0;
  int verdict = 0;
};

constexpr uintptr_t kVerdictBits = 2;
constexpr uintptr_t kVerdictMask = (uintptr_t{1} << kVerdictBits) - 1;

// Nothing stored (a null value) is no operation and no verdict.
Operations LoadOperations() {
  const auto packed = reinterpret_cast<uintptr_t>(pthread_getspecific(operationKey));
  const uintptr_t code = packed & kVerdictMask;
  return Operations{packed >> kVerdictBits, code == 2 ? -1 : static_cast<int>(code)};
}

void StoreOperations(Operations state) {
  const uintptr_t code = state.verdict < 0 ? 2 : static_cast<uintptr_t>(state.verdict);
  pthread_setspecific(operationKey, reinterpret_cast<void*>((state.depth << kVerdictBits) | code));
}

void WriteToStdout(const char* message) {
  char line[kTraceLineSize];
  ComposeLine(line, __proc_dbg_pid, static_cast<unsigned>(pthread_self()), message);
  printf("%s", line);
  fflush(stdout);
}

void WriteEntryExit(bool entry, const char* name) {
  if (__proc_entryexit_enabled == 0 || name == nullptr) return;
  char text[kTraceEntryExitSize];
  ComposeEntryExit(text, entry, name);
  process_log("%s", text);
}

}  // namespace

void process_log_init_dbg(JavaVM* vm) {
  pthread_mutex_lock(&__proc_dbg_mutex);
  __jvm = vm;
  __proc_dbg_enabled = (getenv("__JNI_PROCESS_DEBUG") != nullptr || __jvm != nullptr) ? 1 : 0;
  if (getenv("__JNI_PROCESS_ENTRYEXIT") != nullptr) __proc_entryexit_enabled = 1;
  if (__proc_dbg_pid == 0 || __proc_dbg_pid != linux_getpid()) __proc_dbg_pid = linux_getpid();
  pthread_mutex_unlock(&__proc_dbg_mutex);
}

void process_log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  process_vlog(format, args);
  va_end(args);
}

void process_vlog(const char* format, va_list args) {
  if (__proc_dbg_enabled == 0 || format == nullptr) return;
  JNIEnv* env = process_trace_java_env(__jvm);
  if (env != nullptr && haveOperationKey.load(std::memory_order_acquire)) {
    // The first line of an operation asks; an operation without lines
    // (a ping) costs nothing.
    Operations state = LoadOperations();
    if (state.depth > 0 && state.verdict == 0) {
      state.verdict = process_trace_java_verdict(env);
      StoreOperations(state);
    }
    if (state.depth > 0 && state.verdict < 0) return;
  }
  char message[kTraceMessageSize];
  ComposeMessage(message, format, args);

  if (env != nullptr) {
    process_trace_java_write(env, message);
    return;
  }
  WriteToStdout(message);
}

void process_trace_operation_begin(void) {
  pthread_once(&operationKeyOnce, MakeOperationKey);
  if (!haveOperationKey.load(std::memory_order_relaxed)) return;
  Operations state = LoadOperations();
  if (state.depth == 0) state.verdict = 0;
  ++state.depth;
  StoreOperations(state);
}

void process_trace_operation_end(void) {
  if (!haveOperationKey.load(std::memory_order_relaxed)) return;
  Operations state = LoadOperations();
  if (state.depth == 0) return;
  if (--state.depth == 0) state.verdict = 0;
  StoreOperations(state);
}

LocalTrace process_log_child_state(void) {
  // What process_log_init_dbg(nullptr) sets in a forked child: no JVM, so
  // only __JNI_PROCESS_DEBUG switches the trace on; the entry/exit flag is
  // kept or set; the prefix id is linux_getpid(), which in the child still
  // answers the parent's cached id.
  LocalTrace trace{};
  trace.enabled = getenv("__JNI_PROCESS_DEBUG") != nullptr ? 1 : 0;
  trace.entryExit = (__proc_entryexit_enabled != 0 || getenv("__JNI_PROCESS_ENTRYEXIT") != nullptr) ? 1 : 0;
  trace.pid = linux_getpid();
  trace.thread = static_cast<unsigned>(pthread_self());
  return trace;
}

void process_log_entry(const char* name) { WriteEntryExit(true, name); }

void process_log_exit(const char* name) { WriteEntryExit(false, name); }

int process_log_is_dbg_enabled(void) { return __proc_dbg_enabled; }

int process_log_is_entryexit_enabled(void) { return __proc_entryexit_enabled; }
