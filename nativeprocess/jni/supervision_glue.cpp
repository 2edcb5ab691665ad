// JNI natives of tolvane.management.nativ.process.SupervisionGlue: the
// process descriptors, the reaper's epoll set and the server's start
// defaults for the public Java API. Thin and untraced: they run on every
// start and in the reaper's loop, and report failures as negated errno
// values that the Java side turns into messages naming their subject.
#include <jni.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "common/export.h"
#include "common/linux_strerror_r.h"
#include "jni/process_helper.h"
#include "start/unix_process.h"
#include "supervise/process_defaults.h"
#include "supervise/reaper.h"

#define SUPERVISION(name) Java_tolvane_management_nativ_process_SupervisionGlue_##name

namespace {

// The numbers the Java side compares the natives' results with, by the
// names SupervisionGlue gives them there: they are written here only.
struct NamedConstant {
  const char* name;
  int64_t value;
};

constexpr NamedConstant kConstants[] = {
    {"NOT_ENDED", kReaperNotEnded},
    {"BATCH", kReaperBatch},
    {"EPERM", EPERM},
    {"ESRCH", ESRCH},
    {"ECHILD", ECHILD},
    {"ENFILE", ENFILE},
    {"EMFILE", EMFILE},
    {"ENOSYS", ENOSYS},
};

// What namedConstant answers for a name it does not know.
constexpr int64_t kNoSuchConstant = INT64_MIN;

}  // namespace

NP_EXPORT jlong JNICALL SUPERVISION(namedConstant)(JNIEnv* env, jclass, jstring name) {
  if (name == nullptr) return kNoSuchConstant;
  const char* text = env->GetStringUTFChars(name, nullptr);
  if (text == nullptr) return kNoSuchConstant;  // OutOfMemoryError pending
  int64_t value = kNoSuchConstant;
  for (const NamedConstant& c : kConstants) {
    if (strcmp(c.name, text) == 0) value = c.value;
  }
  env->ReleaseStringUTFChars(name, text);
  return value;
}

NP_EXPORT jint JNICALL SUPERVISION(pidfdOpen)(JNIEnv*, jclass, jint pid) { return reaper_pidfd_open(pid); }

NP_EXPORT jint JNICALL SUPERVISION(signal)(JNIEnv*, jclass, jint pidfd, jint pid, jint sig) {
  return reaper_signal(pidfd, pid, sig);
}

NP_EXPORT jint JNICALL SUPERVISION(signalGroup)(JNIEnv*, jclass, jint pgid, jint sig) {
  return reaper_signal_group(pgid, sig);
}

// usage (3 longs, when not null) receives the user and system CPU time in
// microseconds and the peak resident size in kilobytes of a child collected.
NP_EXPORT jlong JNICALL SUPERVISION(collect)(JNIEnv* env, jclass, jint pidfd, jint pid, jlongArray usage) {
  rusage used{};
  const int64_t r = reaper_collect(pidfd, pid, &used);
  if (r >= 0 && usage != nullptr && env->GetArrayLength(usage) >= 3) {
    const jlong values[3] = {static_cast<jlong>(used.ru_utime.tv_sec) * 1'000'000 + used.ru_utime.tv_usec,
                             static_cast<jlong>(used.ru_stime.tv_sec) * 1'000'000 + used.ru_stime.tv_usec,
                             static_cast<jlong>(used.ru_maxrss)};
    env->SetLongArrayRegion(usage, 0, 3, values);
  }
  return r;
}

NP_EXPORT jint JNICALL SUPERVISION(createSet)(JNIEnv* env, jclass, jintArray wake) {
  int efd = -1;
  const int epfd = reaper_create(&efd);
  if (epfd >= 0) {
    const jint value = efd;
    env->SetIntArrayRegion(wake, 0, 1, &value);
  }
  return epfd;
}

NP_EXPORT jint JNICALL SUPERVISION(watch)(JNIEnv*, jclass, jint epfd, jint fd, jlong token) {
  return reaper_watch(epfd, fd, token);
}

NP_EXPORT jint JNICALL SUPERVISION(unwatch)(JNIEnv*, jclass, jint epfd, jint fd) {
  return reaper_unwatch(epfd, fd);
}

NP_EXPORT jint JNICALL SUPERVISION(await)(JNIEnv* env, jclass, jint epfd, jint wake, jlongArray tokens,
                                          jint timeoutMillis) {
  std::array<int64_t, kReaperBatch> ready{};
  const jsize length = env->GetArrayLength(tokens);
  const int capacity = length < static_cast<jsize>(ready.size()) ? length : static_cast<int>(ready.size());
  const int n = reaper_wait(epfd, wake, ready.data(), capacity, timeoutMillis);
  if (n > 0) {
    static_assert(sizeof(jlong) == sizeof(int64_t));
    env->SetLongArrayRegion(tokens, 0, n, reinterpret_cast<const jlong*>(ready.data()));
  }
  return n;
}

NP_EXPORT jint JNICALL SUPERVISION(awaitEnd)(JNIEnv*, jclass, jint pidfd, jint timeoutMillis) {
  return reaper_await_end(pidfd, timeoutMillis);
}

NP_EXPORT jint JNICALL SUPERVISION(wake)(JNIEnv*, jclass, jint wake) { return reaper_wake(wake); }

NP_EXPORT jint JNICALL SUPERVISION(stat)(JNIEnv* env, jclass, jint pid, jlongArray out) {
  char state = 0;
  int64_t start = 0;
  const int r = reaper_stat(pid, &state, &start);
  if (r == 0) {
    const std::array<jlong, 2> values{state, start};
    env->SetLongArrayRegion(out, 0, 2, values.data());
  }
  return r;
}

NP_EXPORT jlong JNICALL SUPERVISION(bootTicks)(JNIEnv*, jclass) { return reaper_boot_ticks(); }

NP_EXPORT jint JNICALL SUPERVISION(closeDescriptor)(JNIEnv*, jclass, jint fd) {
  // Linux releases the descriptor even when close is interrupted: no retry,
  // which could close a descriptor another thread has just been given.
  return fd >= 0 && close(fd) == -1 && errno != EINTR ? -errno : 0;
}

// One value, so that a start allocates nothing for it: bits 48 and up the
// nice value + 20 (0 to 39), bits 32 to 47 the mask, the low 32 bits the
// process group; -errno when the nice value cannot be read.
NP_EXPORT jlong JNICALL SUPERVISION(readDefaults)(JNIEnv*, jclass) {
  ProcessDefaults d{};
  if (const int err = process_ReadDefaults(&d); err != 0) return -static_cast<jlong>(err);
  return static_cast<jlong>(d.nice + 20) << 48 | static_cast<jlong>(d.umask & 0xffff) << 32 |
         static_cast<jlong>(static_cast<uint32_t>(d.processGroup));
}

// The id of the process a record of the raw glue has just started, with a
// process descriptor opened for it when asked: one call instead of an id as
// text, then an open. High 32 bits the id, low 32 bits the descriptor or
// -errno (-ENOSYS when not asked). The record is left to its owner.
NP_EXPORT jlong JNICALL SUPERVISION(startedChild)(JNIEnv*, jclass, jlong handle, jboolean descriptor) {
  const auto* record = static_cast<const ProcessRecord*>(process_ConvertJlongToPointer(handle));
  const pid_t pid = record == nullptr ? 0 : static_cast<pid_t>(std::atoi(record->pid));
  const int fd = pid <= 0 ? -EINVAL : descriptor == JNI_TRUE ? reaper_pidfd_open(pid) : -ENOSYS;
  return static_cast<jlong>(pid) << 32 | static_cast<jlong>(static_cast<uint32_t>(fd));
}

NP_EXPORT jstring JNICALL SUPERVISION(errorText)(JNIEnv* env, jclass, jint errnum) {
  std::array<char, 256> text{};
  if (process_strerror_r(errnum, text.data(), text.size()) != 0) return env->NewStringUTF("unknown error");
  text.back() = '\0';
  return env->NewStringUTF(text.data());
}
