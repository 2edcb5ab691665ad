/*
 * Decodes UTF-8 into a scratch buffer of UTF-16 units and builds the Java string from it, turning
 * a failed allocation into a pending Java error.
 */
#include "common/jni/java_string.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/utf_text.h"

void process_ThrowOutOfMemoryError(JNIEnv* env) {
  jclass cls = env->FindClass("java/lang/OutOfMemoryError");
  if (cls == nullptr) return;  // the lookup's own error is pending
  env->ThrowNew(cls, "no memory for the text of a native string");
  env->DeleteLocalRef(cls);
}

jstring process_NewStringFromUtf8(JNIEnv* env, const char* text) {
  // Text of 4096 bytes still fits this 8 KiB array; 4097 bytes take an 8194-byte heap block.
  constexpr size_t kStackUnits = 4096;
  std::array<uint16_t, kStackUnits> stackUnits;
  const size_t length = strlen(text);
  // UTF-16 never needs more units than the UTF-8 has bytes.
  uint16_t* units =
      length <= kStackUnits ? stackUnits.data() : static_cast<uint16_t*>(malloc(length * sizeof(uint16_t)));
  if (units == nullptr) {
    process_ThrowOutOfMemoryError(env);
    return nullptr;
  }
  const size_t count = process_utf8ToUtf16(text, length, units);
  jstring result = env->NewString(units, static_cast<jsize>(count));
  // Runs even when result is null; the stack array must not reach free.
  if (units != stackUnits.data()) free(units);
  return result;
}
