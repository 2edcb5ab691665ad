// Helpers of the JNI layer: native handles, the one way failures reach Java
// (ThrowException), the marshalling of Java strings and arrays into native
// text, and the environment-key functions.
#pragma once

#include <jni.h>

#include <cstddef>
#include <cstdint>

#include "base/cstr_array.h"
#include "common/export.h"
#include "common/jni/java_string.h"

// A native handle is a record's (or mutex's) address in a Java long; 0 is none.
NP_EXPORT jlong process_ConvertPointerTo64(void* pointer);
NP_EXPORT void* process_ConvertJlongToPointer(jlong handle);

// Throws the exception class that `code` selects, with `message` completed by
// sysErr and the system's text for it when sysErr is not 0. Leaves the
// exception pending; the caller returns to Java at once.
NP_EXPORT void ThrowException(JNIEnv* env, int32_t code, const char* message, int32_t sysErr);

// One Java string (or byte array) into a caller's buffer in the native
// codepage; falls back to the UTF-8 form. The buffer is always terminated;
// for a string the result is null (the buffer "") when it cannot be
// converted exactly (see process_JStringToNative).
NP_EXPORT char* process_GetNativeStringFromJString(JNIEnv* env, char* dest, jstring str, size_t destSize);
NP_EXPORT char* process_GetNativeStringFromArray(JNIEnv* env, char* dest, jbyteArray bytes, size_t destSize);

// A Java string into `dest` as process_GetNativeStringFromJString does, from
// the string's UTF-16. 0 on success; EILSEQ when the string holds an unpaired
// surrogate or a NUL, which no native text can carry (with `strict`; without
// it each becomes U+FFFD); ENOMEM when memory ran out (the JVM's error is
// then pending if the JVM ran out). On failure dest holds "". The exported
// form returns dest, or null on failure.
extern "C" NP_HIDDEN int process_JStringToNative(JNIEnv* env, char* dest, jstring str, size_t destSize,
                                                 bool strict);

// String arrays: NULL-terminated heap arrays of heap strings, one entry per
// Java element (null where the element was null or could not be built).
// Released with ReleaseCStrArray (cstr_array.h); null when the array itself could not be
// allocated.
NP_EXPORT char** javaStrArrayToCStrArray(JNIEnv* env, jobjectArray strings);
NP_EXPORT char** jByteArrArrayToCStrArray(JNIEnv* env, jobjectArray byteArrays);
// javaStrArrayToCStrArray that also tells why an entry could not be built:
// *problem (when not null and still 0) gets the first element's EILSEQ or
// ENOMEM, as process_JStringToNative reports them.
extern "C" NP_HIDDEN char** process_JavaStrArrayToCStrArray(JNIEnv* env, jobjectArray strings, int* problem);

// Environment entries NAME=value. GetKey copies the NAME part of `entry` into
// `dest` (at most size - 1 bytes, terminated; a null entry leaves dest as it
// was). TestKeys compares the names of two entries without regard to case;
// null entries sort after all others.
NP_EXPORT void GetKey(const char* entry, char* dest, size_t size);
NP_EXPORT int TestKeys(const char* first, const char* second);
