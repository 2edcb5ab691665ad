// java.util.logging bridge of both libraries.
//
// Nothing is cached across calls: the host class and method are looked up per
// record (and per operation for the level check), so a redeployed host class
// is always the one called. Each record creates three
// local references and a class reference; they are deleted before returning,
// because a single native call can write dozens of lines and must not overrun
// the JVM's local reference capacity.
#include "common/jni/java_logging.h"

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

int javaLoggingVerdict(JNIEnv* env, int level) {
  if (env->ExceptionCheck()) return 0;
  jclass helper = env->FindClass(kLogHelperClass);
  if (helper == nullptr) {
    env->ExceptionClear();
    return 0;
  }
  int verdict = 0;
  jmethodID isLoggable = env->GetStaticMethodID(helper, kIsLoggableName, kIsLoggableSignature);
  if (isLoggable != nullptr) {
    const jboolean keeps = env->CallStaticBooleanMethod(helper, isLoggable, static_cast<jint>(level));
    if (!env->ExceptionCheck()) verdict = keeps == JNI_TRUE ? 1 : -1;
  }
  env->ExceptionClear();
  env->DeleteLocalRef(helper);
  return verdict;
}
