// JNI natives of tolvane.management.nativ.process.EnvUtilGlue: the process's
// own environment, as the C library holds it, decoded from UTF-8.
//
// Neither native throws or traces by itself. The environment is read without
// a lock: a change another thread makes at the same moment is not guarded
// against, as with getenv itself.
#include <jni.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "common/export.h"
#include "common/unix_process_strutil.h"
#include "jni/process_helper.h"

namespace {

constexpr size_t kEnvBufferSize = 8192;
constexpr char kStringClass[] = "java/lang/String";

// A native text as UTF-8 in `buffer`, or the text itself when the converter
// cannot take it.
const char* AsUtf8(std::array<char, kEnvBufferSize>& buffer, const char* text) {
  const char* converted = process_stringConverterToUTF8(buffer.data(), text, buffer.size());
  return converted != nullptr ? converted : text;
}

}  // namespace

// The value of one variable; an unset variable, a variable set to the empty
// string and a null name all give the empty string.
NP_EXPORT jstring JNICALL Java_tolvane_management_nativ_process_EnvUtilGlue_native_1getenv(JNIEnv* env,
                                                                                           jclass,
                                                                                           jstring name) {
  const char* value = nullptr;
  if (name != nullptr) {
    std::array<char, kEnvBufferSize> nativeName{};
    const int problem = process_JStringToNative(env, nativeName.data(), name, nativeName.size(), true);
    // The JVM could not hand the name over; its error goes to Java as it is.
    if (env->ExceptionCheck()) return nullptr;
    if (problem == ENOMEM) {
      process_ThrowOutOfMemoryError(env);
      return nullptr;
    }
    // No variable's name holds an unpaired surrogate or a NUL: such a name
    // is unset.
    if (problem == 0) value = getenv(nativeName.data());
  }
  std::array<char, kEnvBufferSize> utf8{};
  return process_NewStringFromUtf8(env, AsUtf8(utf8, value != nullptr ? value : ""));
}

// Every entry NAME=value in the order of the environment; null for an empty
// (or absent) environment.
NP_EXPORT jobjectArray JNICALL
Java_tolvane_management_nativ_process_EnvUtilGlue_native_1getentireenv(JNIEnv* env, jclass) {
  char** entries = environ;
  if (entries == nullptr) return nullptr;
  jsize count = 0;
  while (entries[count] != nullptr) ++count;
  if (count == 0) return nullptr;

  jclass stringClass = env->FindClass(kStringClass);
  if (stringClass == nullptr) return nullptr;
  jstring empty = env->NewStringUTF("");
  jobjectArray result = empty != nullptr ? env->NewObjectArray(count, stringClass, empty) : nullptr;
  if (empty != nullptr) env->DeleteLocalRef(empty);
  env->DeleteLocalRef(stringClass);
  if (result == nullptr) return nullptr;

  std::array<char, kEnvBufferSize> utf8{};
  for (jsize i = 0; i < count; ++i) {
    jstring entry = process_NewStringFromUtf8(env, AsUtf8(utf8, entries[i]));
    if (entry == nullptr) {
      // Out of memory: the JVM's error is pending and no further JNI call
      // may run; a half-filled array is not handed out.
      env->DeleteLocalRef(result);
      return nullptr;
    }
    env->SetObjectArrayElement(result, i, entry);
    // One local reference per entry would overrun the frame's capacity in a
    // large environment.
    env->DeleteLocalRef(entry);
  }
  return result;
}
