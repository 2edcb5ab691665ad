// The trace's lines as java.util.logging records of the library's logger.
#include "base/trace_java.h"

#include <jni.h>

#include "common/jni/java_logging.h"

namespace {
constexpr char kLogger[] = "tolvane.management.nativ.process";
constexpr char kLabel[] = "debug";
}  // namespace

JNIEnv* process_trace_java_env(JavaVM* vm) {
  if (vm == nullptr) return nullptr;
  void* env = nullptr;
  // GetEnv only looks up an existing attachment, so a thread the JVM does not know yields null and
  // nothing needs detaching later.
  if (vm->GetEnv(&env, JNI_VERSION_1_2) != JNI_OK) return nullptr;
  return static_cast<JNIEnv*>(env);
}

int process_trace_java_verdict(JNIEnv* env) { return javaLoggingVerdict(env, kLevelFiner); }

void process_trace_java_write(JNIEnv* env, const char* message) {
  // Keep this level equal to the one process_trace_java_verdict asks about, or its answer would
  // not apply to these records.
  logThroughJavaLogging(env, kLogger, kLevelFiner, kLabel, message);
}
