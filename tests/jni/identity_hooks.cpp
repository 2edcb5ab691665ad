// Test-only natives of tolvane.testing.IdentityHooks: conditions of the
// process that the identity, thread and environment tests need and that
// Java cannot make by itself. Only ever called in a child JVM. Never shipped.
#include <jni.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>

namespace {

int* takenFds = nullptr;
int takenCount = 0;

}  // namespace

extern "C" {

// Takes every free descriptor (copies of standard input) until the table is
// full; returns how many were taken.
JNIEXPORT jint JNICALL Java_tolvane_testing_IdentityHooks_fillDescriptorTable(JNIEnv*, jclass) {
  const long limit = sysconf(_SC_OPEN_MAX);
  takenFds = static_cast<int*>(malloc(sizeof(int) * static_cast<size_t>(limit > 0 ? limit : 65536)));
  takenCount = 0;
  for (int fd = dup(0); fd >= 0; fd = dup(0)) takenFds[takenCount++] = fd;
  return takenCount;
}

JNIEXPORT void JNICALL Java_tolvane_testing_IdentityHooks_releaseDescriptors(JNIEnv*, jclass) {
  for (int i = 0; i < takenCount; ++i) close(takenFds[i]);
  free(takenFds);
  takenFds = nullptr;
  takenCount = 0;
}

// Makes every later thread started with default attributes ask for a stack
// no address space can hold, so that pthread_create refuses it (EAGAIN). The
// JVM starts its own threads with explicit attributes and is not affected.
JNIEXPORT jboolean JNICALL Java_tolvane_testing_IdentityHooks_refuseDefaultThreads(JNIEnv*, jclass) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  const bool set =
      pthread_attr_setstacksize(&attr, size_t{1} << 50) == 0 && pthread_setattr_default_np(&attr) == 0;
  pthread_attr_destroy(&attr);
  return set ? JNI_TRUE : JNI_FALSE;
}

}  // extern "C"
