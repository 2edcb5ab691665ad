// Bridge from native trace lines to java.util.logging through the host class
// tolvane.core.logging.LogHelper.
#pragma once

#include <jni.h>

#include "../common/export.h"

NP_EXPORT void logThroughJavaLogging(JNIEnv* env, const char* loggerName, int level, const char* label,
                                     const char* message);

// Whether the library's logger keeps records of `level` now: 1 it does, -1
// it does not, 0 when the host cannot tell (no LogHelper.isLoggable, or an
// exception pending); nothing is left pending.
NP_HIDDEN int javaLoggingVerdict(JNIEnv* env, int level);
