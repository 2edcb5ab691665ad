// Helpers shared by the natives of libnativeprocess.
#include "jni/process_helper.h"

#include <strings.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/unix_process_logger.h"
#include "common/linux_strerror_r.h"
#include "common/unix_process_strutil.h"
#include "common/utf_text.h"
#include "start/unix_process.h"

jlong process_ConvertPointerTo64(void* pointer) {
  return static_cast<jlong>(reinterpret_cast<intptr_t>(pointer));
}

void* process_ConvertJlongToPointer(jlong handle) {
  return reinterpret_cast<void*>(static_cast<intptr_t>(handle));
}

// ---------------------------------------------------------------------------
// Exceptions

namespace {

constexpr int kExceptionBufferSize = 1024;
constexpr char kExceptionPackage[] = "tolvane/management/nativ/process/exception/";
constexpr char kFallbackClass[] = "java/lang/Exception";

struct StatusException {
  int32_t status;
  const char* className;
};

// One row per status code, in the codes' order; every code outside the table
// is ProcessOpException.
constexpr std::array<StatusException, 17> kExceptionClasses = {{
    {PROC_SUCCESS, "ProcessOpException"},  // never thrown on purpose
    {PROC_INVALID_PRIORITY, "InvalidPriorityException"},
    {PROC_INVALID_GROUP, "InvalidGroupException"},
    {PROC_INVALID_USERNAME, "InvalidUsernameException"},
    {PROC_INVALID_DIRECTORY, "InvalidDirectoryException"},
    {PROC_INVALID_PROCESS_GROUP, "InvalidProcessGroupException"},
    {PROC_INVALID_FILE, "InvalidFileException"},
    {PROC_HAS_EXITED, "ProcessHasExitedException"},
    {PROC_STILL_ACTIVE, "ProcessStillActiveException"},
    {PROC_WAIT_FOR_SELF, "WaitForSelfTerminationException"},
    {PROC_SYSTEM_ERR, "ProcessOpException"},
    {PROC_INVALID_EXECUTABLE, "InvalidExecutableException"},
    {PROC_OUT_OF_FILE_HANDLES, "OutOfFileHandlesException"},
    {PROC_OUT_OF_MEMORY, "OutOfMemoryException"},
    {PROC_ACCESS_DENIED, "AccessDeniedException"},
    {PROC_NOT_SUPPORTED, "NotSupportedException"},
    {PROC_CREATE_TIMEOUT, "CreateProcessTimeoutException"},
}};

constexpr bool RowsFollowTheCodes() {
  for (size_t i = 0; i < kExceptionClasses.size(); ++i) {
    if (kExceptionClasses[i].status != static_cast<int32_t>(i)) return false;
  }
  return true;
}
static_assert(RowsFollowTheCodes(), "the exception table must have the row of status i at index i");
static_assert(kExceptionClasses.size() == PROC_CREATE_TIMEOUT + 1, "every status code needs its exception");

const char* ExceptionClassName(int32_t code) {
  return (code >= 0 && code < static_cast<int32_t>(kExceptionClasses.size()))
             ? kExceptionClasses[code].className
             : "ProcessOpException";
}

}  // namespace

void ThrowException(JNIEnv* env, int32_t code, const char* message, int32_t sysErr) {
  // An exception raised by the JVM on the way here (an allocation inside a
  // JNI call) is already on its way to Java; no JNI call may run over it.
  if (env->ExceptionCheck()) return;

  char copy[kExceptionBufferSize];
  process_boundedCopy(copy, message != nullptr ? message : "", sizeof copy);

  char errText[kExceptionBufferSize] = "";
  if (sysErr != 0 && process_strerror_r(sysErr, errText, sizeof errText) != 0) errText[0] = '\0';
  char utf8Text[kExceptionBufferSize] = "";
  if (errText[0] != '\0' && process_stringConverterToUTF8(utf8Text, errText, sizeof utf8Text) == nullptr) {
    process_boundedCopy(utf8Text, errText, sizeof utf8Text);
  }
  utf8Text[kExceptionBufferSize - 1] = '\0';

  // "%.3d" prints at least three digits, as in "Error stopping process.  001: ...".
  const size_t msgLen = strlen(copy);
  const size_t errLen = strlen(utf8Text);
  char composed[kExceptionBufferSize];
  if (sysErr != 0 && errLen + msgLen + 5 < kExceptionBufferSize) {
    snprintf(composed, sizeof composed, "%s %.3d: %s", copy, sysErr, utf8Text);
  } else if (sysErr != 0 && msgLen + 4 < kExceptionBufferSize) {
    snprintf(composed, sizeof composed, "%s %.3d", copy, sysErr);
  } else {
    process_boundedCopy(composed, copy, sizeof composed);
  }
  composed[kExceptionBufferSize - 1] = '\0';

  // ThrowNew reads modified UTF-8: a name outside the Basic Multilingual
  // Plane in the message must be re-encoded, or it arrives garbled.
  std::array<uint16_t, kExceptionBufferSize> units{};
  const size_t unitCount = process_utf8ToUtf16(composed, strlen(composed), units.data());
  std::array<char, 3 * kExceptionBufferSize + 1> javaText{};
  process_utf16ToModifiedUtf8(units.data(), unitCount, javaText.data());

  char className[kExceptionBufferSize];
  snprintf(className, sizeof className, "%s%s", kExceptionPackage, ExceptionClassName(code));
  jclass cls = env->FindClass(className);
  if (cls == nullptr) {
    env->ExceptionClear();
    process_boundedCopy(className, kFallbackClass, sizeof className);
    cls = env->FindClass(className);
    if (cls == nullptr) return;  // the lookup's own error stays pending
  }
  env->ThrowNew(cls, javaText.data());
  env->DeleteLocalRef(cls);
}

// ---------------------------------------------------------------------------
// Strings and arrays

namespace {

// Copies a native text into an exactly sized heap block; null on failure.
char* HeapCopy(const char* text) {
  const size_t size = strlen(text) + 1;
  auto* copy = static_cast<char*>(malloc(size));
  if (copy != nullptr) memcpy(copy, text, size);
  return copy;
}

constexpr char kNotTextLine[] =
    "Java String holds an unpaired surrogate or a NUL character: it has no native form.\n";

// The UTF-8 form of a Java string (from its UTF-16, not the JNI's modified
// UTF-8) in a heap block that the caller frees. 0; EILSEQ when `strict` and
// the string holds an unpaired surrogate or a NUL; ENOMEM when memory ran
// out (with the JVM's error pending when the JVM was out of it).
int JavaStringToUtf8(JNIEnv* env, jstring str, bool strict, char** utf8) {
  *utf8 = nullptr;
  const auto count = static_cast<size_t>(env->GetStringLength(str));
  auto* text = static_cast<char*>(malloc(3 * count + 1));
  if (text == nullptr) return ENOMEM;
  // Between getting and releasing the characters no JNI call may run: the
  // encoding below is plain computation.
  const jchar* units = env->GetStringCritical(str, nullptr);
  if (units == nullptr) {
    free(text);
    return ENOMEM;
  }
  const size_t length = process_utf16ToUtf8(units, count, text, strict);
  env->ReleaseStringCritical(str, units);
  if (length == kNotUtf8Text) {
    free(text);
    process_log(kNotTextLine);
    return EILSEQ;
  }
  *utf8 = text;
  return 0;
}

// UTF-8 text into `dest` in the native codepage, or in its UTF-8 form when
// the codepage cannot hold it.
void Utf8ToNative(char* dest, const char* utf8, size_t destSize) {
  if (process_stringConverterFromUTF8(dest, utf8, destSize) == nullptr) {
    process_boundedCopy(dest, utf8, destSize);
    process_log(
        "Failed to convert Java String to native codepage.  Will attempt to just use UTF-8 form: [%s]\n",
        dest);
  }
}

}  // namespace

int process_JStringToNative(JNIEnv* env, char* dest, jstring str, size_t destSize, bool strict) {
  dest[0] = '\0';
  char* utf8 = nullptr;
  const int problem = JavaStringToUtf8(env, str, strict, &utf8);
  if (problem != 0) return problem;
  Utf8ToNative(dest, utf8, destSize);
  free(utf8);
  return 0;
}

char* process_GetNativeStringFromJString(JNIEnv* env, char* dest, jstring str, size_t destSize) {
  return process_JStringToNative(env, dest, str, destSize, true) == 0 ? dest : nullptr;
}

char* process_GetNativeStringFromArray(JNIEnv* env, char* dest, jbyteArray bytes, size_t destSize) {
  dest[0] = '\0';
  const jsize length = env->GetArrayLength(bytes);
  jbyte* elements = env->GetByteArrayElements(bytes, nullptr);
  if (elements == nullptr) return dest;
  // The bytes end at the first 0 byte, or at the array's end.
  auto* text = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
  if (text != nullptr) {
    memcpy(text, elements, static_cast<size_t>(length));
    text[length] = '\0';
    if (process_stringConverterFromUTF8(dest, text, destSize) == nullptr) {
      process_boundedCopy(dest, text, destSize);
      process_log(
          "Failed to convert Java Byte Array to native codepage.  Will attempt to just use UTF-8 form: "
          "[%s]\n",
          dest);
    }
    free(text);
  }
  env->ReleaseByteArrayElements(bytes, elements, 0);
  return dest;
}

char** process_JavaStrArrayToCStrArray(JNIEnv* env, jobjectArray strings, int* problem) {
  const jsize n = env->GetArrayLength(strings);
  char** array = process_AllocCStrArray(static_cast<size_t>(n));
  if (array == nullptr) return nullptr;
  for (jsize i = 0; i < n; ++i) {
    auto element = static_cast<jstring>(env->GetObjectArrayElement(strings, i));
    if (element == nullptr) continue;
    char* utf8 = nullptr;
    int failure = JavaStringToUtf8(env, element, true, &utf8);
    // The entry stays null, as for any per-element failure; the JVM's error
    // (when it could not supply the text) goes with it.
    if (failure != 0) env->ExceptionClear();
    if (utf8 != nullptr) {
      // Room for a native codepage that needs more bytes than UTF-8.
      const size_t scratchSize = 3 * (strlen(utf8) + 1);
      if (auto* scratch = static_cast<char*>(malloc(scratchSize)); scratch != nullptr) {
        Utf8ToNative(scratch, utf8, scratchSize);
        array[i] = HeapCopy(scratch);
        free(scratch);
      }
      free(utf8);
      if (array[i] == nullptr) failure = ENOMEM;
    }
    if (failure != 0 && problem != nullptr && *problem == 0) *problem = failure;
    env->DeleteLocalRef(element);
  }
  return array;
}

char** javaStrArrayToCStrArray(JNIEnv* env, jobjectArray strings) {
  return process_JavaStrArrayToCStrArray(env, strings, nullptr);
}

char** jByteArrArrayToCStrArray(JNIEnv* env, jobjectArray byteArrays) {
  const jsize n = env->GetArrayLength(byteArrays);
  char** array = process_AllocCStrArray(static_cast<size_t>(n));
  if (array == nullptr) return nullptr;
  for (jsize i = 0; i < n; ++i) {
    auto element = static_cast<jbyteArray>(env->GetObjectArrayElement(byteArrays, i));
    if (element == nullptr) continue;
    const auto m = static_cast<size_t>(env->GetArrayLength(element));
    jbyte* bytes = env->GetByteArrayElements(element, nullptr);
    if (bytes == nullptr) {
      env->ExceptionClear();
    } else {
      if (auto* text = static_cast<char*>(malloc(m + 1)); text != nullptr) {
        strncpy(text, reinterpret_cast<const char*>(bytes), m);
        text[m] = '\0';
        array[i] = text;
      }
      env->ReleaseByteArrayElements(element, bytes, 0);
    }
    env->DeleteLocalRef(element);
  }
  return array;
}

// ---------------------------------------------------------------------------
// Environment keys

namespace {
constexpr size_t kKeyBufferSize = 1024;
}  // namespace

void GetKey(const char* entry, char* dest, size_t size) {
  process_log_entry("GetKey");
  if (entry == nullptr) {
    process_log("Buffer array passed into GetKey was null.\n");
  } else if (size == 1) {
    dest[0] = '\0';
  } else if (size > 1) {
    size_t length = 0;
    while (length < size - 1 && entry[length] != '\0' && entry[length] != '=') ++length;
    memcpy(dest, entry, length);
    dest[length] = '\0';
    process_log("Key array was size: [%d].  Key terminated at array index [%d]\n", static_cast<int>(size),
                static_cast<int>(length));
    process_log("   Key obtained was: [%s]\n", dest);
    // A key that fills the buffer may have been longer.
    if (length == size - 1) {
      process_log(
          "The array termination was at the final index of the buffer, key may have been truncated.\n");
    }
  }
  process_log_exit("GetKey");
}

int TestKeys(const char* first, const char* second) {
  process_log_entry("TestKeys");
  int result = 0;
  if (first == nullptr || second == nullptr) {
    result = first == second ? 0 : (first == nullptr ? 1 : -1);
  } else {
    std::array<char, kKeyBufferSize> firstKey{};
    std::array<char, kKeyBufferSize> secondKey{};
    GetKey(first, firstKey.data(), firstKey.size());
    GetKey(second, secondKey.data(), secondKey.size());
    result = strcasecmp(firstKey.data(), secondKey.data());
  }
  process_log_exit("TestKeys");
  return result;
}
