// java.util.logging bridge of both libraries.
//
// A record's host class and method are looked up per record, so a redeployed
// host class is always the one that writes it; only the level check, made at
// the first line of every operation, keeps its lookup (see LookUpVerdict).
// Each record creates three local references and a class reference; they are
// deleted before returning, because a single native call can write dozens of
// lines and must not overrun the JVM's local reference capacity.
#include "common/jni/java_logging.h"

#include <atomic>

#include "common/jni/java_string.h"

namespace {
constexpr char kLogHelperClass[] = "tolvane/core/logging/LogHelper";
constexpr char kJnilogName[] = "jnilog";
constexpr char kJnilogSignature[] = "(Ljava/lang/String;ILjava/lang/String;Ljava/lang/String;)V";

constexpr char kIsLoggableName[] = "isLoggable";
constexpr char kIsLoggableSignature[] = "(I)Z";

void DeleteLocal(JNIEnv* env, jobject ref) {
  if (ref != nullptr) env->DeleteLocalRef(ref);
}
}  // namespace

void logThroughJavaLogging(JNIEnv* env, const char* loggerName, int level, const char* label,
                           const char* message) {
  // A record written while the caller's exception is pending is dropped: no
  // JNI call but the exception functions may run now.
  if (env->ExceptionCheck()) return;

  jclass helper = env->FindClass(kLogHelperClass);
  if (helper == nullptr) {
    // The host lacks LogHelper: drop the record, and do not leave the
    // lookup's error behind for the native method that is still running.
    env->ExceptionClear();
    return;
  }
  jmethodID jnilog = env->GetStaticMethodID(helper, kJnilogName, kJnilogSignature);
  if (jnilog == nullptr) {
    env->ExceptionClear();
    env->DeleteLocalRef(helper);
    return;
  }
  jstring jlogger = env->NewStringUTF(loggerName);
  jstring jlabel = jlogger != nullptr ? env->NewStringUTF(label) : nullptr;
  // The message may quote names and paths outside the Basic Multilingual
  // Plane: it is decoded from UTF-8, not read as modified UTF-8.
  jstring jmessage = jlabel != nullptr ? process_NewStringFromUtf8(env, message) : nullptr;
  if (jmessage != nullptr) {
    env->CallStaticVoidMethod(helper, jnilog, jlogger, static_cast<jint>(level), jlabel, jmessage);
  }
  // Whatever jnilog (or a failed string creation) raised is discarded.
  env->ExceptionClear();
  DeleteLocal(env, jmessage);
  DeleteLocal(env, jlabel);
  DeleteLocal(env, jlogger);
  env->DeleteLocalRef(helper);
}

namespace {

// The host's level check, looked up once: the check runs at the first line
// of every operation, and a class lookup from native code (the caller's
// loader found by walking the stack, then the dictionary) costs more than
// the whole operation it gates. Once found, LogHelper stays the class of the
// loader that loaded this library, which it is anyway: a library is loaded
// by one loader for its whole life. A lookup that fails is tried again at
// the next check, so that a host that defines the class later is still
// asked. Two threads racing at the first check may both look it up; one
// global reference wins and the other is deleted.
std::atomic<jclass> gVerdictClass{nullptr};
std::atomic<jmethodID> gIsLoggable{nullptr};

bool LookUpVerdict(JNIEnv* env, jclass* helper, jmethodID* isLoggable) {
  *isLoggable = gIsLoggable.load(std::memory_order_acquire);
  if (*isLoggable != nullptr) {
    *helper = gVerdictClass.load(std::memory_order_relaxed);
    return true;
  }
  jclass local = env->FindClass(kLogHelperClass);
  if (local == nullptr) {
    env->ExceptionClear();
    return false;
  }
  jmethodID method = env->GetStaticMethodID(local, kIsLoggableName, kIsLoggableSignature);
  if (method == nullptr) {
    env->ExceptionClear();
    env->DeleteLocalRef(local);
    return false;
  }
  auto global = static_cast<jclass>(env->NewGlobalRef(local));
  env->DeleteLocalRef(local);
  if (global == nullptr) {
    env->ExceptionClear();
    return false;
  }
  jclass expected = nullptr;
  if (!gVerdictClass.compare_exchange_strong(expected, global, std::memory_order_acq_rel)) {
    env->DeleteGlobalRef(global);
    global = expected;
  }
  gIsLoggable.store(method, std::memory_order_release);
  *helper = global;
  *isLoggable = method;
  return true;
}

}  // namespace

int javaLoggingVerdict(JNIEnv* env, int level) {
  if (env->ExceptionCheck()) return 0;
  jclass helper = nullptr;
  jmethodID isLoggable = nullptr;
  if (!LookUpVerdict(env, &helper, &isLoggable)) return 0;
  const jboolean keeps = env->CallStaticBooleanMethod(helper, isLoggable, static_cast<jint>(level));
  const int verdict = env->ExceptionCheck() ? 0 : keeps == JNI_TRUE ? 1 : -1;
  env->ExceptionClear();
  return verdict;
}
