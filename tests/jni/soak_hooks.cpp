// Test-only natives of tolvane.testing.SoakHooks: what the soak reads about
// its own JVM that Java cannot see. Never shipped.
#include <jni.h>
#include <malloc.h>

extern "C" {

// Bytes the C library's allocator has handed out and not taken back, in every
// arena and in mapped blocks: native heap of the library and of the JVM.
JNIEXPORT jlong JNICALL Java_tolvane_testing_SoakHooks_mallocInUse(JNIEnv*, jclass) {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<jlong>(info.uordblks + info.hblkhd);
}

}  // extern "C"
