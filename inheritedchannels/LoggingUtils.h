// Bridge from the records of libinheritedchannels to java.util.logging through
// the host class tolvane.core.logging.LogHelper.
#pragma once

#include <jni.h>

#include "../common/export.h"

// Levels of java.util.logging, by numeric value, that the library's records use.
inline constexpr int kLevelFiner = 400;
inline constexpr int kLevelFine = 500;

// Sends one record. Callers hold no pending exception when they call it: every
// failed lookup of this library is cleared before its trace line is written.
NP_EXPORT void logThroughJavaLogging(JNIEnv* env, const char* loggerName, int level, const char* label,
                                     const char* message);
