// Test-only natives of tolvane.testing.FaultHooks: the JVM fault tests arm
// the fault-injection shim (preloaded into their JVM) and reach the
// marshalling helpers of libnativeprocess directly. Never shipped.
//
// A fault armed here counts only calls made on the calling Java thread
// straight from one library (libnativeprocess, or the JVM itself), so the
// JVM's own threads and allocations never meet it.
#include <dlfcn.h>
#include <jni.h>
#include <langinfo.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "../faults/fault_shim.h"
#include "jni/process_helper.h"

namespace {

template <typename Fn>
Fn Control(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, name));
}

struct Utf {
  JNIEnv* env;
  jstring str;
  const char* chars;
  Utf(JNIEnv* e, jstring s) : env(e), str(s), chars(s ? e->GetStringUTFChars(s, nullptr) : nullptr) {}
  ~Utf() {
    if (chars != nullptr) env->ReleaseStringUTFChars(str, chars);
  }
  Utf(const Utf&) = delete;
  Utf& operator=(const Utf&) = delete;
};

// An address inside libnativeprocess, or inside the JVM's own library; null
// (any caller on the arming thread) for the class library's natives, which
// have no symbol of their own to find them by.
const void* Library(jint which) {
  if (which == 0) return reinterpret_cast<const void*>(&ThrowException);
  if (which == 2) return nullptr;
  return dlsym(RTLD_DEFAULT, "JNI_CreateJavaVM");
}

void ThrowIllegalState(JNIEnv* env, const char* message) {
  env->ThrowNew(env->FindClass("java/lang/IllegalStateException"), message);
}

// The entries of a string array as a Java String[] (null entries stay null),
// then the array released.
jobjectArray ToJavaAndRelease(JNIEnv* env, char** array, jsize n) {
  if (array == nullptr) return nullptr;
  jobjectArray out = env->NewObjectArray(n, env->FindClass("java/lang/String"), nullptr);
  for (jsize i = 0; out != nullptr && i < n; ++i) {
    if (array[i] != nullptr) {
      jstring s = env->NewStringUTF(array[i]);
      env->SetObjectArrayElement(out, i, s);
      env->DeleteLocalRef(s);
    }
  }
  ReleaseCStrArray(array);
  return out;
}

}  // namespace

extern "C" {

JNIEXPORT jboolean JNICALL Java_tolvane_testing_FaultHooks_available(JNIEnv*, jclass) {
  return Control<fault_arm_fn>("fault_arm") != nullptr ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT void JNICALL Java_tolvane_testing_FaultHooks_arm(JNIEnv* env, jclass, jstring function,
                                                           jint library, jint nth, jint count, jint error,
                                                           jint where, jint shortLen, jint nullFields) {
  auto arm = Control<fault_arm_fn>("fault_arm");
  if (arm == nullptr) return ThrowIllegalState(env, "the fault shim is not preloaded");
  fault_plan plan{};
  plan.nth = nth;
  plan.count = count;
  plan.error = error;
  plan.where = where;
  plan.shortLen = shortLen;
  plan.nullFields = nullFields;
  plan.callerIn = Library(library);
  Utf name(env, function);
  if (arm(name.chars, &plan) != 0) ThrowIllegalState(env, "the shim cannot arm this function");
}

JNIEXPORT void JNICALL Java_tolvane_testing_FaultHooks_reset(JNIEnv*, jclass) {
  if (auto reset = Control<fault_reset_fn>("fault_reset")) reset();
}

JNIEXPORT jlong JNICALL Java_tolvane_testing_FaultHooks_calls(JNIEnv* env, jclass, jstring function) {
  Utf name(env, function);
  auto calls = Control<fault_calls_fn>("fault_calls");
  return calls != nullptr ? calls(name.chars) : -1;
}

JNIEXPORT jlong JNICALL Java_tolvane_testing_FaultHooks_injected(JNIEnv* env, jclass, jstring function) {
  Utf name(env, function);
  auto injected = Control<fault_injected_fn>("fault_injected");
  return injected != nullptr ? injected(name.chars) : -1;
}

JNIEXPORT void JNICALL Java_tolvane_testing_FaultHooks_trackHeap(JNIEnv*, jclass) {
  if (auto track = Control<fault_heap_track_fn>("fault_heap_track")) track(Library(0));
}

JNIEXPORT jlong JNICALL Java_tolvane_testing_FaultHooks_liveBlocks(JNIEnv*, jclass) {
  auto live = Control<fault_heap_live_fn>("fault_heap_live");
  return live != nullptr ? live() : -1;
}

JNIEXPORT jstring JNICALL Java_tolvane_testing_FaultHooks_codeset(JNIEnv* env, jclass) {
  return env->NewStringUTF(nl_langinfo(CODESET));
}

JNIEXPORT jobjectArray JNICALL Java_tolvane_testing_FaultHooks_strArray(JNIEnv* env, jclass,
                                                                        jobjectArray strings) {
  return ToJavaAndRelease(env, javaStrArrayToCStrArray(env, strings), env->GetArrayLength(strings));
}

// javaStrArrayToCStrArray with the JVM's nth allocation on this thread failing
// during the call: armed only around it, so no Java code runs meanwhile.
JNIEXPORT jobjectArray JNICALL Java_tolvane_testing_FaultHooks_strArrayJvmMallocFailing(JNIEnv* env, jclass,
                                                                                        jobjectArray strings,
                                                                                        jint nth) {
  fault_plan plan{};
  plan.nth = nth;
  plan.count = 1;
  plan.error = ENOMEM;
  plan.shortLen = -1;
  plan.callerIn = Library(1);
  if (Control<fault_arm_fn>("fault_arm")("malloc", &plan) != 0) return nullptr;
  char** array = javaStrArrayToCStrArray(env, strings);
  const long injected = Control<fault_injected_fn>("fault_injected")("malloc");
  Control<fault_reset_fn>("fault_reset")();
  if (injected != 1) ThrowIllegalState(env, "no allocation of the JVM failed");
  return ToJavaAndRelease(env, array, env->GetArrayLength(strings));
}

JNIEXPORT jobjectArray JNICALL Java_tolvane_testing_FaultHooks_byteArrArray(JNIEnv* env, jclass,
                                                                            jobjectArray arrays) {
  return ToJavaAndRelease(env, jByteArrArrayToCStrArray(env, arrays), env->GetArrayLength(arrays));
}

// The native text of a string or byte array in a buffer of `size` bytes,
// returned as Latin-1 bytes so that nothing of it is lost on the way back.
JNIEXPORT jbyteArray JNICALL Java_tolvane_testing_FaultHooks_nativeString(JNIEnv* env, jclass, jstring str,
                                                                          jbyteArray bytes, jint size) {
  auto* buffer = static_cast<char*>(malloc(static_cast<size_t>(size)));
  if (buffer == nullptr) return nullptr;
  memset(buffer, 'x', static_cast<size_t>(size));
  if (str != nullptr) {
    process_GetNativeStringFromJString(env, buffer, str, static_cast<size_t>(size));
  } else {
    process_GetNativeStringFromArray(env, buffer, bytes, static_cast<size_t>(size));
  }
  jbyteArray out = nullptr;
  if (!env->ExceptionCheck()) {
    const auto length = static_cast<jsize>(strnlen(buffer, static_cast<size_t>(size)));
    out = env->NewByteArray(length);
    if (out != nullptr) env->SetByteArrayRegion(out, 0, length, reinterpret_cast<const jbyte*>(buffer));
  }
  free(buffer);
  return out;
}

JNIEXPORT void JNICALL Java_tolvane_testing_FaultHooks_throwException(JNIEnv* env, jclass, jint code,
                                                                      jstring message, jint sysErr) {
  Utf text(env, message);
  ThrowException(env, code, text.chars, sysErr);
}

}  // extern "C"
