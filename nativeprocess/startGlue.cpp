// JNI natives of tolvane.management.nativ.process.StartGlue: the public API's
// start, which is the raw create with what the raw glue cannot express
// (descriptors placed in the child, a new session, a whole environment, an
// argv[0] of its own), and the descriptor numbers behind Java's descriptor
// objects, which the child is handed.
#include <fcntl.h>
#include <jni.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "../common/export.h"
#include "create_glue.h"
#include "process_helper.h"
#include "unix_process.h"
#include "unix_process_logger.h"

#define START_GLUE(name) Java_tolvane_management_nativ_process_StartGlue_##name

namespace {

constexpr size_t kArgv0TextSize = 12288;
constexpr char kStartMessage[] = "Error creating new process.";

// The int field `name` of `object`, or -1 when its class has none.
jint IntField(JNIEnv* env, jobject object, const char* name) {
  jclass type = env->GetObjectClass(object);
  jfieldID field = env->GetFieldID(type, name, "I");
  env->DeleteLocalRef(type);
  if (field == nullptr) {
    env->ExceptionClear();
    return -1;
  }
  return env->GetIntField(object, field);
}

}  // namespace

NP_EXPORT jlong JNICALL START_GLUE(start)(JNIEnv* env, jclass, jstring executable, jobjectArray argv,
                                          jobjectArray envp, jstring workingDirectory, jint priority,
                                          jobjectArray stdHandleFiles, jlong umask, jstring groupName,
                                          jstring userName, jint processGroup, jboolean inheritStdHandles,
                                          jboolean detached, jintArray placement, jboolean newSession,
                                          jboolean replaceEnvironment, jstring argv0) {
  TraceScope trace("StartGlue_start()");
  StartAdditions additions;
  additions.replaceEnvironment = replaceEnvironment == JNI_TRUE;
  additions.child.newSession = newSession == JNI_TRUE;

  // Pairs of target and source, sorted by target (the Java side sorts them).
  std::array<PlacedDescriptor, kMaxPlacedDescriptors> placed{};
  const jsize numbers = placement == nullptr ? 0 : env->GetArrayLength(placement);
  if (numbers % 2 != 0 || static_cast<size_t>(numbers / 2) > placed.size()) {
    ThrowException(env, PROC_SYSTEM_ERR, kStartMessage, EINVAL);
    return 0;
  }
  std::array<jint, kMaxPlacedDescriptors * 2> pairs{};
  if (numbers > 0) env->GetIntArrayRegion(placement, 0, numbers, pairs.data());
  for (jsize i = 0; i < numbers / 2; ++i) placed[i] = PlacedDescriptor{pairs[2 * i], pairs[2 * i + 1]};
  additions.child.descriptors = std::span<const PlacedDescriptor>(placed.data(), static_cast<size_t>(numbers / 2));

  char argv0Text[kArgv0TextSize];
  if (argv0 != nullptr) {
    if (const int problem = process_JStringToNative(env, argv0Text, argv0, sizeof argv0Text, true); problem != 0) {
      if (!env->ExceptionCheck()) {
        ThrowException(env, problem == ENOMEM ? PROC_OUT_OF_MEMORY : PROC_SYSTEM_ERR, kStartMessage, problem);
      }
      return 0;
    }
    additions.argv0 = argv0Text;
  }
  return CreateFromJava(env, executable, argv, envp, workingDirectory, priority, stdHandleFiles, umask, groupName,
                        userName, processGroup, nullptr, inheritStdHandles, detached, &additions);
}

// The descriptor number behind a java.io.FileDescriptor or a channel of the
// JDK (its selectable channels answer getFDVal; a file channel holds a
// FileDescriptor); -1 when it has none or is closed. JNI reaches the
// runtime's own members without opening its packages.
NP_EXPORT jint JNICALL START_GLUE(descriptorOf)(JNIEnv* env, jclass, jobject object) {
  if (object == nullptr) return -1;
  jclass fileDescriptor = env->FindClass("java/io/FileDescriptor");
  if (fileDescriptor == nullptr) return -1;
  const bool isDescriptor = env->IsInstanceOf(object, fileDescriptor) == JNI_TRUE;
  env->DeleteLocalRef(fileDescriptor);
  if (isDescriptor) return IntField(env, object, "fd");

  jclass type = env->GetObjectClass(object);
  jmethodID getFDVal = env->GetMethodID(type, "getFDVal", "()I");
  if (getFDVal != nullptr) {
    env->DeleteLocalRef(type);
    const jint fd = env->CallIntMethod(object, getFDVal);
    if (env->ExceptionCheck()) {
      env->ExceptionClear();
      return -1;
    }
    return fd;
  }
  env->ExceptionClear();
  jfieldID field = env->GetFieldID(type, "fd", "Ljava/io/FileDescriptor;");
  env->DeleteLocalRef(type);
  if (field == nullptr) {
    env->ExceptionClear();
    return -1;
  }
  jobject held = env->GetObjectField(object, field);
  if (held == nullptr) return -1;
  const jint fd = IntField(env, held, "fd");
  env->DeleteLocalRef(held);
  return fd;
}

// The JDK makes a pipe's ends without close-on-exec; one that stays open in
// the server must not reach programs that other threads start. 0 or -errno.
NP_EXPORT jint JNICALL START_GLUE(closeOnExec)(JNIEnv*, jclass, jint fd) {
  return fcntl(fd, F_SETFD, FD_CLOEXEC) == -1 ? -errno : 0;
}
