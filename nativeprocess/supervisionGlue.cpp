// JNI natives of tolvane.management.nativ.process.SupervisionGlue: the
// process descriptors, the reaper's epoll set and the server's start
// defaults for the public Java API. Thin and untraced: they run on every
// start and in the reaper's loop, and report failures as negated errno
// values that the Java side turns into messages naming their subject.
#include <jni.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include <unistd.h>

#include "../common/export.h"
#include "linux_strerror_r.h"
#include "process_defaults.h"
#include "reaper.h"

#define SUPERVISION(name) Java_tolvane_management_nativ_process_SupervisionGlue_##name

NP_EXPORT jint JNICALL SUPERVISION(pidfdOpen)(JNIEnv*, jclass, jint pid) { return reaper_pidfd_open(pid); }

NP_EXPORT jint JNICALL SUPERVISION(signal)(JNIEnv*, jclass, jint pidfd, jint pid, jint sig) {
  return reaper_signal(pidfd, pid, sig);
}

NP_EXPORT jint JNICALL SUPERVISION(signalGroup)(JNIEnv*, jclass, jint pgid, jint sig) {
  return reaper_signal_group(pgid, sig);
}

NP_EXPORT jlong JNICALL SUPERVISION(collect)(JNIEnv*, jclass, jint pidfd, jint pid) {
  return reaper_collect(pidfd, pid);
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

NP_EXPORT jint JNICALL SUPERVISION(await)(JNIEnv* env, jclass, jint epfd, jint wake, jlongArray tokens,
                                          jint timeoutMillis) {
  std::array<int64_t, 256> ready{};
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

NP_EXPORT jint JNICALL SUPERVISION(readDefaults)(JNIEnv* env, jclass, jintArray out) {
  ProcessDefaults d{};
  const int err = process_ReadDefaults(&d);
  if (err == 0) {
    const std::array<jint, 3> values{d.nice, static_cast<jint>(d.umask), d.processGroup};
    env->SetIntArrayRegion(out, 0, 3, values.data());
  }
  return err;
}

NP_EXPORT jstring JNICALL SUPERVISION(errorText)(JNIEnv* env, jclass, jint errnum) {
  std::array<char, 256> text{};
  if (process_strerror_r(errnum, text.data(), text.size()) != 0) return env->NewStringUTF("unknown error");
  text.back() = '\0';
  return env->NewStringUTF(text.data());
}
