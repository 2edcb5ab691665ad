// The library's own answer to the loader's identity question: the text of the
// note that the loader read from the file before it mapped the library. Each
// library answers under the name of its own native method of NativeLibraries
// (TOLVANE_IDENTITY_FUNCTION, set by the build), so that the two answers
// never stand in for each other.
#include <jni.h>

#include "common/build_identity.h"
#include "common/export.h"

#ifndef TOLVANE_IDENTITY_FUNCTION
#error "TOLVANE_IDENTITY_FUNCTION must be defined by the build"
#endif

NP_EXPORT jstring JNICALL TOLVANE_IDENTITY_FUNCTION(JNIEnv* env, jclass) {
  return env->NewStringUTF(tolvane_build_identity);
}
