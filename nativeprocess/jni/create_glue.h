// The body of UnixProcessGlue.create, shared with the public API's start
// (start_glue.cpp), which adds what the raw glue cannot express.
#pragma once

#include <jni.h>

#include "common/export.h"
#include "start/unix_process.h"

// Converts the Java arguments, allocates and fills a record, starts it and
// returns its handle; on failure throws the status's exception and returns
// 0. `additions` (null for the raw glue) is read during the start only.
NP_HIDDEN jlong CreateFromJava(JNIEnv* env, jstring executable, jobjectArray argv, jobjectArray envp,
                               jstring workingDirectory, jint priority, jobjectArray stdHandleFiles,
                               jlong umask, jstring groupName, jstring userName, jint processGroup,
                               jstring opaqueText, jboolean inheritStdHandles, jboolean detached,
                               const StartAdditions* additions);
