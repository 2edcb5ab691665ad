// The trace's way into the JVM, kept out of the trace itself so that the
// trace (and all that writes to it) stays free of JNI: jni/trace_java.cpp
// answers these with the logging bridge of common/jni.
#pragma once

#include "common/export.h"

// The JNI's handles as jni.h declares them.
struct JavaVM_;
typedef JavaVM_ JavaVM;
struct JNIEnv_;
typedef JNIEnv_ JNIEnv;

// The JNIEnv of the calling thread in `vm`, or null when there is no JVM or
// the thread is not attached to it. A thread is never attached here.
extern "C" NP_HIDDEN JNIEnv* process_trace_java_env(JavaVM* vm);

// Whether the library's logger keeps the trace's (FINER) records now: 1 it
// does, -1 it does not, 0 when the host cannot tell.
extern "C" NP_HIDDEN int process_trace_java_verdict(JNIEnv* env);

// Hands one line to the library's logger as a FINER record.
extern "C" NP_HIDDEN void process_trace_java_write(JNIEnv* env, const char* message);
