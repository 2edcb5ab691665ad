// Helpers shared by the natives of libnativeprocess.
#include "process_helper.h"

#include <cstdint>

jlong process_ConvertPointerTo64(void* pointer) {
  return static_cast<jlong>(reinterpret_cast<intptr_t>(pointer));
}

void* process_ConvertJlongToPointer(jlong handle) {
  return reinterpret_cast<void*>(static_cast<intptr_t>(handle));
}
