// JNI natives of tolvane.management.nativ.process.StartGlue: the public API's
// start, which is the raw create with what the raw glue cannot express
// (descriptors placed in the child, a new session, a whole environment, an
// argv[0] of its own); the descriptor numbers behind Java's descriptor
// objects, which the child is handed; and the pipes of a start, made here as
// bare descriptors so that a start pays for Java objects only where the
// caller asks for a stream or a channel.
#include <fcntl.h>
#include <jni.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "base/unix_process_logger.h"
#include "child/cgroup_join.h"
#include "common/export.h"
#include "common/sys_calls.h"
#include "jni/create_glue.h"
#include "jni/process_helper.h"
#include "start/cgroup_open.h"
#include "start/unix_process.h"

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

// The control-group directories of a start, their names kept for the
// message of a failure.
struct CgroupGroups {
  static constexpr size_t kNameSize = 4096;
  char names[kMaxCgroups][kNameSize];
  CgroupJoin join;

  CgroupGroups() = default;
  CgroupGroups(const CgroupGroups&) = delete;
  CgroupGroups& operator=(const CgroupGroups&) = delete;
  ~CgroupGroups() { CloseCgroupJoin(&join); }

  // False with an exception pending.
  bool Open(JNIEnv* env, jobjectArray directories) {
    const jsize n = directories == nullptr ? 0 : env->GetArrayLength(directories);
    if (n > kMaxCgroups) {
      ThrowException(env, PROC_SYSTEM_ERR, kStartMessage, E2BIG);
      return false;
    }
    const char* paths[kMaxCgroups];
    for (jsize i = 0; i < n; ++i) {
      auto* name = static_cast<jstring>(env->GetObjectArrayElement(directories, i));
      const int problem =
          name == nullptr ? EINVAL : process_JStringToNative(env, names[i], name, kNameSize, true);
      env->DeleteLocalRef(name);
      if (problem != 0) {
        if (!env->ExceptionCheck()) ThrowException(env, PROC_SYSTEM_ERR, kStartMessage, problem);
        return false;
      }
      paths[i] = names[i];
      process_log("Start joins control group: [%s]\n", names[i]);
    }
    int failed = -1;
    if (const int err = OpenCgroupJoin(paths, static_cast<int>(n), &join, &failed); err != 0) {
      join.failedSlot = failed;
      join.failedErrno = err;
      join.failedStatus = CgroupFailureStatus(err);
      ThrowFailure(env);
      return false;
    }
    return true;
  }

  // The failure of the group in failedSlot, in place of any pending one.
  void ThrowFailure(JNIEnv* env) const {
    env->ExceptionClear();
    char message[kNameSize + 64];
    snprintf(message, sizeof message, "Error placing new process in control group %s.",
             join.failedSlot < kMaxCgroups ? names[join.failedSlot] : "(too many)");
    ThrowException(env, join.failedStatus, message, join.failedErrno);
  }
};

// The bounds as ProcessRequest lays them out: [0] the slot for the bound
// that failed, [1] flags (1: an OOM score adjustment, 2: no new privileges,
// 4: ambient capabilities), [2] the score, [3] the capability set, [4] the
// parent-death signal, [5] the number of limits, then resource, soft and
// hard value of each (-1: unlimited). False when it is not well formed.
bool ReadBounds(JNIEnv* env, jlongArray array, ChildBounds* bounds) {
  constexpr jsize kHead = 6;
  constexpr jsize kMost = kHead + 3 * kLimitCount;
  std::array<jlong, kMost> values{};
  const jsize length = env->GetArrayLength(array);
  if (length < kHead || length > kMost) return false;
  env->GetLongArrayRegion(array, 0, length, values.data());
  const jlong count = values[5];
  if (count < 0 || count > kLimitCount || length != kHead + 3 * count) return false;
  bounds->oomScoreAdjustAsked = (values[1] & 1) != 0;
  bounds->oomScoreAdjust = static_cast<int>(values[2]);
  bounds->noNewPrivileges = (values[1] & 2) != 0;
  bounds->ambientAsked = (values[1] & 4) != 0;
  bounds->ambientCapabilities = static_cast<uint64_t>(values[3]);
  bounds->deathSignal = static_cast<int>(values[4]);
  bounds->expectedParent = getpid();
  bounds->limitCount = static_cast<int>(count);
  for (int i = 0; i < bounds->limitCount; ++i) {
    const size_t at = static_cast<size_t>(kHead) + 3 * static_cast<size_t>(i);
    const jlong resource = values[at];
    if (resource < 0 || resource >= kLimitCount) return false;
    // Unlimited is the kernel's all-ones; every other value is as given.
    bounds->limits[i] = ChildLimit{static_cast<int>(resource), static_cast<uint64_t>(values[at + 1]),
                                   static_cast<uint64_t>(values[at + 2])};
  }
  return true;
}

}  // namespace

NP_EXPORT jlong JNICALL START_GLUE(start)(JNIEnv* env, jclass, jstring executable, jobjectArray argv,
                                          jobjectArray envp, jstring workingDirectory, jint priority,
                                          jobjectArray stdHandleFiles, jlong umask, jstring groupName,
                                          jstring userName, jint processGroup, jboolean inheritStdHandles,
                                          jboolean detached, jintArray placement, jboolean newSession,
                                          jboolean replaceEnvironment, jstring argv0, jlongArray bounds,
                                          jobjectArray cgroups, jlong startTimeoutMillis) {
  TraceScope trace("StartGlue_start()");
  StartAdditions additions;
  additions.replaceEnvironment = replaceEnvironment == JNI_TRUE;
  additions.startTimeoutMillis = startTimeoutMillis > 0 ? startTimeoutMillis : 0;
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
  for (size_t i = 0; i < static_cast<size_t>(numbers / 2); ++i) {
    placed[i] = PlacedDescriptor{pairs[2 * i], pairs[2 * i + 1]};
  }
  additions.child.descriptors =
      std::span<const PlacedDescriptor>(placed.data(), static_cast<size_t>(numbers / 2));

  char argv0Text[kArgv0TextSize];
  if (argv0 != nullptr) {
    if (const int problem = process_JStringToNative(env, argv0Text, argv0, sizeof argv0Text, true);
        problem != 0) {
      if (!env->ExceptionCheck()) {
        ThrowException(env, problem == ENOMEM ? PROC_OUT_OF_MEMORY : PROC_SYSTEM_ERR, kStartMessage, problem);
      }
      return 0;
    }
    additions.argv0 = argv0Text;
  }
  int32_t failedBound = -1;
  if (bounds != nullptr) {
    if (!ReadBounds(env, bounds, &additions.child.bounds)) {
      ThrowException(env, PROC_SYSTEM_ERR, kStartMessage, EINVAL);
      return 0;
    }
    additions.failedBound = &failedBound;
  }

  // --- Control groups: opened here, so that a missing or wrong directory
  // fails before any child exists; closed once the start has been attempted.
  CgroupGroups groups;
  if (!groups.Open(env, cgroups)) return 0;
  if (groups.join.count > 0) additions.child.cgroups = &groups.join;
  const jlong handle =
      CreateFromJava(env, executable, argv, envp, workingDirectory, priority, stdHandleFiles, umask,
                     groupName, userName, processGroup, nullptr, inheritStdHandles, detached, &additions);
  if (handle == 0 && groups.join.failedSlot >= 0) groups.ThrowFailure(env);
  if (bounds != nullptr && failedBound >= 0) {
    // No array may be written while an exception is pending: it is set
    // aside for the write and thrown again.
    jthrowable pending = env->ExceptionOccurred();
    env->ExceptionClear();
    const jlong which = failedBound;
    env->SetLongArrayRegion(bounds, 0, 1, &which);
    if (pending != nullptr) {
      env->Throw(pending);
      env->DeleteLocalRef(pending);
    }
  }
  return handle;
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

// A pipe for each standard stream whose bit (1 << stream) is set in
// `wanted`, close-on-exec from the first instant: other threads start
// programs meanwhile, and the child gets its end by number. ends[2 * stream]
// is the read end, ends[2 * stream + 1] the write end, -1 where there is no
// pipe. Either every pipe asked for is made or none is: 0, or the errno of
// the first that could not be made.
NP_EXPORT jint JNICALL START_GLUE(openPipes)(JNIEnv* env, jclass, jint wanted, jintArray ends) {
  constexpr jsize kEnds = 6;
  if (ends == nullptr || env->GetArrayLength(ends) != kEnds) return EINVAL;
  std::array<jint, kEnds> made{};
  made.fill(-1);
  for (size_t stream = 0; stream < 3; ++stream) {
    if ((wanted & (1 << stream)) == 0) continue;
    int pair[2];
    if (pipe2(pair, O_CLOEXEC) == -1) {
      const int error = errno;
      for (jint& fd : made) CloseOnce(fd);
      return error;
    }
    made[2 * stream] = pair[0];
    made[2 * stream + 1] = pair[1];
  }
  env->SetIntArrayRegion(ends, 0, kEnds, made.data());
  return 0;
}

// Closes every descriptor of `fds` that is not -1, once, and sets its entry
// to -1.
NP_EXPORT void JNICALL START_GLUE(closeDescriptors)(JNIEnv* env, jclass, jintArray fds) {
  constexpr jsize kMost = 8;
  const jsize n = fds == nullptr ? 0 : env->GetArrayLength(fds);
  std::array<jint, kMost> numbers{};
  for (jsize from = 0; from < n; from += kMost) {
    const jsize count = std::min(kMost, n - from);
    env->GetIntArrayRegion(fds, from, count, numbers.data());
    for (jsize i = 0; i < count; ++i) CloseOnce(numbers[static_cast<size_t>(i)]);
    env->SetIntArrayRegion(fds, from, count, numbers.data());
  }
}

// A java.io.FileDescriptor that holds `fd` (the class offers no public way
// to make one from a number). Null with an exception pending on failure.
NP_EXPORT jobject JNICALL START_GLUE(newDescriptor)(JNIEnv* env, jclass, jint fd) {
  jclass type = env->FindClass("java/io/FileDescriptor");
  if (type == nullptr) return nullptr;
  jobject descriptor = nullptr;
  jmethodID init = env->GetMethodID(type, "<init>", "()V");
  jfieldID field = init == nullptr ? nullptr : env->GetFieldID(type, "fd", "I");
  if (field != nullptr) descriptor = env->NewObject(type, init);
  if (descriptor != nullptr) env->SetIntField(descriptor, field, fd);
  env->DeleteLocalRef(type);
  return descriptor;
}

// The JDK's own pipe channel over `descriptor`: its read end (a
// Pipe.SourceChannel) or its write end (a Pipe.SinkChannel), selectable with
// the default provider's selectors. Null, with nothing pending, when this
// runtime has no such constructor; null with its exception pending when the
// constructor threw.
NP_EXPORT jobject JNICALL START_GLUE(pipeChannel)(JNIEnv* env, jclass, jobject provider, jobject descriptor,
                                                  jboolean readEnd) {
  jclass type =
      env->FindClass(readEnd == JNI_TRUE ? "sun/nio/ch/SourceChannelImpl" : "sun/nio/ch/SinkChannelImpl");
  if (type == nullptr) {
    env->ExceptionClear();
    return nullptr;
  }
  jobject channel = nullptr;
  jmethodID init =
      env->GetMethodID(type, "<init>", "(Ljava/nio/channels/spi/SelectorProvider;Ljava/io/FileDescriptor;)V");
  if (init == nullptr) {
    env->ExceptionClear();
  } else {
    channel = env->NewObject(type, init, provider, descriptor);
  }
  env->DeleteLocalRef(type);
  return channel;
}
