// Java strings from native UTF-8 text, for both libraries' JNI code (and
// their logging bridge): decoded exactly, not read as the JNI's modified
// UTF-8.
#pragma once

#include <jni.h>

#include "common/export.h"

// A Java string of native UTF-8 text (ill-formed parts become U+FFFD); null
// with the JVM's error pending when it could not be made.
extern "C" NP_HIDDEN jstring process_NewStringFromUtf8(JNIEnv* env, const char* text);
// Raises java.lang.OutOfMemoryError, as the JVM does when it cannot make a
// string, for a text that could not be handled for want of native memory.
extern "C" NP_HIDDEN void process_ThrowOutOfMemoryError(JNIEnv* env);
