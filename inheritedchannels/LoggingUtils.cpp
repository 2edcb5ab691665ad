// java.util.logging bridge of libinheritedchannels.
//
// Unlike the copy in libnativeprocess there is no trace switch and no
// standard-output fallback: the callers always run inside a JNI call and pass
// its env, and they never call with an exception pending, so the bridge goes
// straight to the lookup. Nothing is cached, so a redeployed host class is the
// one called. The local references of a record are deleted before returning:
// one probe writes a dozen records within a single native call.
#include "LoggingUtils.h"

namespace {
constexpr char kLogHelperClass[] = "tolvane/core/logging/LogHelper";
constexpr char kJnilogName[] = "jnilog";
constexpr char kJnilogSignature[] = "(Ljava/lang/String;ILjava/lang/String;Ljava/lang/String;)V";

void DeleteLocal(JNIEnv* env, jobject ref) {
  if (ref != nullptr) env->DeleteLocalRef(ref);
}
}  // namespace

void logThroughJavaLogging(JNIEnv* env, const char* loggerName, int level, const char* label,
                           const char* message) {
  jclass helper = env->FindClass(kLogHelperClass);
  if (helper == nullptr) {
    // The host lacks LogHelper: the record is dropped, and the lookup's error
    // must not reach the Java caller of the probe nor its next JNI call.
    env->ExceptionClear();
    return;
  }
  jmethodID jnilog = env->GetStaticMethodID(helper, kJnilogName, kJnilogSignature);
  if (jnilog == nullptr) {
    env->ExceptionClear();
    env->DeleteLocalRef(helper);
    return;
  }
  // A failed string creation leaves an OutOfMemoryError pending; no further
  // string is created then, and the error is cleared below with the rest.
  jstring jlogger = env->NewStringUTF(loggerName);
  jstring jlabel = jlogger != nullptr ? env->NewStringUTF(label) : nullptr;
  jstring jmessage = jlabel != nullptr ? env->NewStringUTF(message) : nullptr;
  if (jmessage != nullptr) {
    env->CallStaticVoidMethod(helper, jnilog, jlogger, static_cast<jint>(level), jlabel, jmessage);
  }
  // Whatever jnilog raised is discarded: the record counts as delivered.
  env->ExceptionClear();
  DeleteLocal(env, jmessage);
  DeleteLocal(env, jlabel);
  DeleteLocal(env, jlogger);
  env->DeleteLocalRef(helper);
}
