// Test-only natives of tolvane.testing.MarshallingHooks: run the conversions
// of Java strings and arrays and hand the native results back as bytes.
// Never shipped.
#include <jni.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "jni/process_helper.h"

namespace {

jbyteArray Bytes(JNIEnv* env, const char* text) {
  const auto length = static_cast<jsize>(strlen(text));
  jbyteArray out = env->NewByteArray(length);
  if (out != nullptr) env->SetByteArrayRegion(out, 0, length, reinterpret_cast<const jbyte*>(text));
  return out;
}

// One byte[] per entry of a string array built from `source` (null for a
// null entry). The terminating entry must be null; anything else is reported as an error.
jobjectArray Entries(JNIEnv* env, char** array, jobjectArray source) {
  if (array == nullptr) return nullptr;
  const auto n = static_cast<size_t>(env->GetArrayLength(source));
  if (array[n] != nullptr) {
    env->ThrowNew(env->FindClass("java/lang/IllegalStateException"), "string array is not NULL-terminated");
    ReleaseCStrArray(array);
    return nullptr;
  }
  jobjectArray out = env->NewObjectArray(static_cast<jsize>(n), env->FindClass("[B"), nullptr);
  for (size_t i = 0; out != nullptr && i < n; ++i) {
    if (array[i] == nullptr) continue;
    jbyteArray entry = Bytes(env, array[i]);
    env->SetObjectArrayElement(out, static_cast<jsize>(i), entry);
    env->DeleteLocalRef(entry);
  }
  ReleaseCStrArray(array);
  return out;
}

}  // namespace

extern "C" {

JNIEXPORT jobjectArray JNICALL Java_tolvane_testing_MarshallingHooks_strings(JNIEnv* env, jclass,
                                                                             jobjectArray strings) {
  return Entries(env, javaStrArrayToCStrArray(env, strings), strings);
}

JNIEXPORT jobjectArray JNICALL Java_tolvane_testing_MarshallingHooks_byteArrays(JNIEnv* env, jclass,
                                                                                jobjectArray arrays) {
  return Entries(env, jByteArrArrayToCStrArray(env, arrays), arrays);
}

JNIEXPORT jbyteArray JNICALL Java_tolvane_testing_MarshallingHooks_string(JNIEnv* env, jclass, jstring text,
                                                                          jint size) {
  auto* dest = static_cast<char*>(malloc(static_cast<size_t>(size)));
  memset(dest, 'X', static_cast<size_t>(size));
  process_GetNativeStringFromJString(env, dest, text, static_cast<size_t>(size));
  jbyteArray out = Bytes(env, dest);
  free(dest);
  return out;
}

JNIEXPORT jbyteArray JNICALL Java_tolvane_testing_MarshallingHooks_byteArray(JNIEnv* env, jclass,
                                                                             jbyteArray bytes, jint size) {
  auto* dest = static_cast<char*>(malloc(static_cast<size_t>(size)));
  memset(dest, 'X', static_cast<size_t>(size));
  process_GetNativeStringFromArray(env, dest, bytes, static_cast<size_t>(size));
  jbyteArray out = Bytes(env, dest);
  free(dest);
  return out;
}

// Bytes in use on the C heap after converting and releasing the array
// `rounds` times, less the bytes in use before.
JNIEXPORT jlong JNICALL Java_tolvane_testing_MarshallingHooks_heapGrowth(JNIEnv* env, jclass,
                                                                         jobjectArray strings, jint rounds) {
  ReleaseCStrArray(javaStrArrayToCStrArray(env, strings));  // warm up the allocator
  const size_t before = mallinfo2().uordblks;
  for (jint i = 0; i < rounds; ++i) ReleaseCStrArray(javaStrArrayToCStrArray(env, strings));
  const size_t after = mallinfo2().uordblks;
  return static_cast<jlong>(after) - static_cast<jlong>(before);
}

}  // extern "C"
