// JNI natives of tolvane.management.nativ.process.linuxutil.ThreadUtil:
// native mutexes for Java threads, and the test of whether the threads of
// this process share one process id (NPTL) or each have their own
// (LinuxThreads).
//
// A mutex is a heap block that belongs to the Java side from createMutex to
// a freeMutex that returns 0; its handle is its address in a Java long. The
// mutexes have default attributes, so the Java side keeps to their rules:
// only the locking thread unlocks, no thread locks twice, and none is freed
// while in use.
#include <jni.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>

#include "base/unix_process_logger.h"
#include "common/export.h"
#include "common/sys_calls.h"
#include "common/unix_process_strutil.h"
#include "jni/process_helper.h"
#include "start/unix_process.h"

// Result of the threading-model test: -1 not tested yet, 1 the threads share
// one process id, 0 they do not. Guarded by __nptl_check_mutex.
extern "C" NP_HIDDEN int32_t __isNPTL;
int32_t __isNPTL = -1;
extern "C" NP_HIDDEN pthread_mutex_t __nptl_check_mutex;
pthread_mutex_t __nptl_check_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

constexpr size_t kMessageSize = 1024;

pthread_mutex_t* MutexOf(jlong handle) {
  return static_cast<pthread_mutex_t*>(process_ConvertJlongToPointer(handle));
}

void TraceThreadingModel() {
  if (__isNPTL == 1) {
    process_log("NPTL or similar detected.\n");
  } else {
    process_log("LinuxThreads or similar detected.\n");
  }
}

}  // namespace

// The probe thread of the threading-model test: its own process id.
NP_PRIVATE void* __get_child_thread_pid(void* childPid) {
  *static_cast<int32_t*>(childPid) = getpid();
  return nullptr;
}

NP_EXPORT jlong JNICALL Java_tolvane_management_nativ_process_linuxutil_ThreadUtil_createMutex(JNIEnv* env,
                                                                                               jclass) {
  auto* mutex = static_cast<pthread_mutex_t*>(malloc(sizeof(pthread_mutex_t)));
  if (mutex == nullptr) {
    std::array<char, kMessageSize> message{};
    process_boundedCopy(message.data(),
                        "Unrecoverable error.  Could not allocate memory for a new pthreads mutex",
                        message.size());
    ThrowException(env, PROC_OUT_OF_MEMORY, message.data(), 0);
    return 0;
  }
  process_log("Trying to init the mutex: [0x%x]\n", Low32(mutex));
  pthread_mutex_init(mutex, nullptr);
  return process_ConvertPointerTo64(mutex);
}

NP_EXPORT jint JNICALL Java_tolvane_management_nativ_process_linuxutil_ThreadUtil_mutexTrylock(JNIEnv*,
                                                                                               jclass,
                                                                                               jlong handle) {
  pthread_mutex_t* mutex = MutexOf(handle);
  if (mutex == nullptr) return 0;
  process_log("Doing a trylock on mutex: [0x%x]\n", Low32(mutex));
  return pthread_mutex_trylock(mutex) == 0 ? 0 : -1;
}

NP_EXPORT void JNICALL Java_tolvane_management_nativ_process_linuxutil_ThreadUtil_mutexLock(JNIEnv*, jclass,
                                                                                            jlong handle) {
  pthread_mutex_t* mutex = MutexOf(handle);
  if (mutex == nullptr) return;
  process_log("Doing a lock on mutex: [0x%x]\n", Low32(mutex));
  pthread_mutex_lock(mutex);
}

NP_EXPORT void JNICALL Java_tolvane_management_nativ_process_linuxutil_ThreadUtil_mutexUnlock(JNIEnv*, jclass,
                                                                                              jlong handle) {
  pthread_mutex_t* mutex = MutexOf(handle);
  if (mutex == nullptr) return;
  process_log("Doing an unlock on mutex: [0x%x]\n", Low32(mutex));
  pthread_mutex_unlock(mutex);
}

NP_EXPORT jint JNICALL Java_tolvane_management_nativ_process_linuxutil_ThreadUtil_freeMutex(JNIEnv*, jclass,
                                                                                            jlong handle) {
  pthread_mutex_t* mutex = MutexOf(handle);
  if (mutex == nullptr) return 0;
  process_log("Doing a destroy on mutex: [0x%x]\n", Low32(mutex));
  // A locked mutex refuses; it stays alive and its handle valid.
  if (pthread_mutex_destroy(mutex) != 0) {
    process_log("Could not destroy mutex: [0x%x]\n", Low32(mutex));
    return 1;
  }
  process_log("Doing a free on mutex data: [0x%x]\n", Low32(mutex));
  free(mutex);
  return 0;
}

NP_EXPORT jboolean JNICALL
Java_tolvane_management_nativ_process_linuxutil_ThreadUtil_isPOSIXThreading(JNIEnv*, jclass) {
  process_log("Trying to determine if the threading mode is NPTL.\n");
  const int32_t mainPid = getpid();
  pthread_mutex_lock(&__nptl_check_mutex);
  if (__isNPTL == -1) {
    // Under NPTL a thread sees the process's id; under LinuxThreads it is a
    // process of its own. One short-lived thread tells which, once.
    int32_t childPid = 0;
    pthread_t probe;
    const int created = pthread_create(&probe, nullptr, __get_child_thread_pid, &childPid);
    if (created == 0) pthread_join(probe, nullptr);
    process_log("Thread created? ( 0 == created): [%d].  Main pid: [%d].  Child pid: [%d]\n", created,
                mainPid, childPid);
    // A thread that could not be started decides as well, for good.
    __isNPTL = (created == 0 && childPid == mainPid) ? 1 : 0;
  }
  TraceThreadingModel();
  const bool shared = __isNPTL == 1;
  pthread_mutex_unlock(&__nptl_check_mutex);
  return shared ? JNI_TRUE : JNI_FALSE;
}
