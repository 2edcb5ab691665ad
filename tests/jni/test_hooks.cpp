// Test-only natives of tolvane.testing.NativeHooks: let the JVM tests drive
// the trace of libnativeprocess directly. Never shipped.
#include <fcntl.h>
#include <jni.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>

#include "base/unix_process_logger.h"

namespace {

// Borrows the characters of a Java string for one scope and gives them back in the destructor.
// chars is null for a null string and also when the JVM cannot supply the characters.
struct Utf {
  JNIEnv* env;
  jstring str;
  const char* chars;
  Utf(JNIEnv* e, jstring s) : env(e), str(s), chars(s ? e->GetStringUTFChars(s, nullptr) : nullptr) {}
  ~Utf() {
    if (chars != nullptr) env->ReleaseStringUTFChars(str, chars);
  }
};

// The message is borrowed from the creating thread, which joins this one before its Utf releases
// the characters.
void* LogOnUnattachedThread(void* message) {
  process_log("%s", static_cast<const char*>(message));
  return nullptr;
}

}  // namespace

extern "C" {

JNIEXPORT void JNICALL Java_tolvane_testing_NativeHooks_log(JNIEnv* env, jclass, jstring message) {
  Utf text(env, message);
  process_log("%s", text.chars != nullptr ? text.chars : "");
}

JNIEXPORT void JNICALL Java_tolvane_testing_NativeHooks_logEntryExit(JNIEnv* env, jclass, jstring name) {
  Utf text(env, name);
  process_log_entry(text.chars);
  process_log_exit(text.chars);
}

JNIEXPORT void JNICALL Java_tolvane_testing_NativeHooks_logMany(JNIEnv*, jclass, jint count) {
  for (jint i = 0; i < count; ++i) process_log("line %d of a long native call\n", i);
}

// Throws, then keeps tracing as a failing native does after ThrowException.
JNIEXPORT void JNICALL Java_tolvane_testing_NativeHooks_logWhileExceptionPending(JNIEnv* env, jclass,
                                                                                 jstring message) {
  // Converted before the throw, because GetStringUTFChars may not be called with an exception
  // pending. ReleaseStringUTFChars may, so the destructor can still run at the end.
  Utf text(env, message);
  jclass cls = env->FindClass("java/lang/IllegalStateException");
  env->ThrowNew(cls, "pending");
  process_log("%s", text.chars != nullptr ? text.chars : "");
  process_log_exit("NativeHooks_logWhileExceptionPending()");
}

// Logs from a thread the JVM does not know, with standard output sent to a file.
JNIEXPORT void JNICALL Java_tolvane_testing_NativeHooks_logFromUnattachedThread(JNIEnv* env, jclass,
                                                                                jstring message,
                                                                                jstring outFile) {
  Utf text(env, message);
  Utf path(env, outFile);
  // Text already buffered belongs to the real standard output. Without this flush it would end up
  // in the file.
  fflush(stdout);
  const int saved = dup(1);
  const int fd = open(path.chars, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  dup2(fd, 1);
  close(fd);
  pthread_t thread;
  pthread_create(&thread, nullptr, LogOnUnattachedThread, const_cast<char*>(text.chars));
  // Waits until the thread has logged, so that its lines fall between the two redirections and
  // text outlives its use.
  pthread_join(thread, nullptr);
  // Pushes the thread's buffered lines out while descriptor 1 is still the file.
  fflush(stdout);
  // Puts the saved standard output back for the rest of the JVM.
  dup2(saved, 1);
  close(saved);
}

JNIEXPORT jboolean JNICALL Java_tolvane_testing_NativeHooks_isDebugEnabled(JNIEnv*, jclass) {
  return process_log_is_dbg_enabled() != 0 ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_tolvane_testing_NativeHooks_isEntryExitEnabled(JNIEnv*, jclass) {
  return process_log_is_entryexit_enabled() != 0 ? JNI_TRUE : JNI_FALSE;
}

}  // extern "C"
