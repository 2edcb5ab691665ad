// Bridge from native trace lines to java.util.logging through the host class
// tolvane.core.logging.LogHelper.
#pragma once

#include <jni.h>

#include "../common/export.h"

NP_EXPORT void logThroughJavaLogging(JNIEnv* env, const char* loggerName, int level, const char* label,
                                     const char* message);
