// Test-only natives of tolvane.testing.ExceptionHooks and BareThrower: drive
// ThrowException with codes and texts that no real failure produces. Never
// shipped.
#include <jni.h>

#include <cstdint>

#include "jni/process_helper.h"

namespace {

void ThrowWithText(JNIEnv* env, jint code, jstring message, jint sysErr) {
  const char* text = message != nullptr ? env->GetStringUTFChars(message, nullptr) : nullptr;
  if (message != nullptr && text == nullptr) return;
  // Copy first: ThrowException must see no pending exception and the JVM's
  // chars must be released before the exception is raised.
  char copy[4096] = "";
  if (text != nullptr) {
    size_t i = 0;
    for (; text[i] != '\0' && i + 1 < sizeof copy; ++i) copy[i] = text[i];
    copy[i] = '\0';
    env->ReleaseStringUTFChars(message, text);
  }
  ThrowException(env, code, message != nullptr ? copy : nullptr, sysErr);
}

}  // namespace

extern "C" {

JNIEXPORT void JNICALL Java_tolvane_testing_ExceptionHooks_throwException(JNIEnv* env, jclass, jint code,
                                                                          jstring message, jint sysErr) {
  ThrowWithText(env, code, message, sysErr);
}

// An exception is already pending when ThrowException is called: it must stay
// the one that reaches Java, and no JNI function may run over it.
JNIEXPORT void JNICALL Java_tolvane_testing_ExceptionHooks_throwOverPending(JNIEnv* env, jclass, jint code) {
  jclass cls = env->FindClass("java/lang/IllegalStateException");
  env->ThrowNew(cls, "already pending");
  ThrowException(env, code, "second", 1);
}

// Loaded by a class loader that cannot see the exception classes.
JNIEXPORT void JNICALL Java_tolvane_testing_BareThrower_throwException(JNIEnv* env, jclass, jint code,
                                                                       jstring message, jint sysErr) {
  ThrowWithText(env, code, message, sysErr);
}

}  // extern "C"
