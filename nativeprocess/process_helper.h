// Helpers of the JNI layer: native handles, the one way failures reach Java
// (ThrowException), the marshalling of Java strings and arrays into native
// text, and the environment-key functions.
#pragma once

#include <jni.h>

#include <cstddef>
#include <cstdint>

#include "../common/export.h"

// A native handle is a record's (or mutex's) address in a Java long; 0 is none.
NP_EXPORT jlong process_ConvertPointerTo64(void* pointer);
NP_EXPORT void* process_ConvertJlongToPointer(jlong handle);

// Throws the exception class that `code` selects, with `message` completed by
// sysErr and the system's text for it when sysErr is not 0. Leaves the
// exception pending; the caller returns to Java at once.
NP_EXPORT void ThrowException(JNIEnv* env, int32_t code, const char* message, int32_t sysErr);

// One Java string (or byte array) into a caller's buffer in the native
// codepage; falls back to the UTF-8 form. The result is always terminated.
NP_EXPORT char* process_GetNativeStringFromJString(JNIEnv* env, char* dest, jstring str, size_t destSize);
NP_EXPORT char* process_GetNativeStringFromArray(JNIEnv* env, char* dest, jbyteArray bytes, size_t destSize);

// String arrays: NULL-terminated heap arrays of heap strings, one entry per
// Java element (null where the element was null or could not be built).
// Released with ReleaseCStrArray; null when the array itself could not be
// allocated.
NP_EXPORT char** javaStrArrayToCStrArray(JNIEnv* env, jobjectArray strings);
NP_EXPORT char** jByteArrArrayToCStrArray(JNIEnv* env, jobjectArray byteArrays);
NP_EXPORT void ReleaseCStrArray(char** array);

// A string array of `entries` null entries (plus the terminator), in the
// layout ReleaseCStrArray expects; the number of entries it was made with.
extern "C" NP_HIDDEN char** process_AllocCStrArray(size_t entries);
extern "C" NP_HIDDEN size_t process_CStrArrayEntries(char* const* array);

// Environment entries NAME=value. GetKey copies the NAME part of `entry` into
// `dest` (at most size - 1 bytes, terminated; a null entry leaves dest as it
// was). TestKeys compares the names of two entries without regard to case;
// null entries sort after all others.
NP_EXPORT void GetKey(const char* entry, char* dest, size_t size);
NP_EXPORT int TestKeys(const char* first, const char* second);
