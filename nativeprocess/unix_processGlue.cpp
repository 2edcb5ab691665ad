// JNI natives of tolvane.management.nativ.process.UnixProcessGlue, and the
// library's load hook.
#include <jni.h>

#include "../common/export.h"
#include "unix_process_logger.h"

NP_EXPORT jint JNI_OnLoad(JavaVM* vm, void* /*reserved*/) {
  process_log_init_dbg(vm);
  return JNI_VERSION_1_2;
}
