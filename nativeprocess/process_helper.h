// Helpers of the JNI layer: native handles, and (with the exception mapping
// and string marshalling) everything the natives share.
#pragma once

#include <jni.h>

#include "../common/export.h"

// A native handle is a record's (or mutex's) address in a Java long; 0 is none.
NP_EXPORT jlong process_ConvertPointerTo64(void* pointer);
NP_EXPORT void* process_ConvertJlongToPointer(jlong handle);
