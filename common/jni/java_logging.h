// Bridge from native trace lines to java.util.logging through the host class
// tolvane.core.logging.LogHelper, for both libraries.
#pragma once

#include <jni.h>

#include "common/export.h"

// Levels of java.util.logging, by numeric value, that the libraries' records use.
inline constexpr int kLevelFiner = 400;
inline constexpr int kLevelFine = 500;

// Sends one record; `message` is UTF-8. A record written while an exception
// is pending is dropped, and nothing is left pending: whatever the lookup or
// the host raised is cleared.
NP_EXPORT void logThroughJavaLogging(JNIEnv* env, const char* loggerName, int level, const char* label,
                                     const char* message);

// Whether the library's logger keeps records of `level` now: 1 it does, -1
// it does not, 0 when the host cannot tell (no LogHelper.isLoggable, or an
// exception pending); nothing is left pending.
NP_HIDDEN int javaLoggingVerdict(JNIEnv* env, int level);
