// String arrays: NULL-terminated heap arrays of heap strings, one entry per
// element of the Java array they were made from (null where the element was
// null or could not be built). The JNI helpers make them, the process core
// keeps and frees them.
#pragma once

#include <cstddef>

#include "common/export.h"

// Releases every string and the array; null is ignored.
NP_EXPORT void ReleaseCStrArray(char** array);
// A string array of `entries` null entries (plus the terminator), in the
// layout ReleaseCStrArray expects; the number of entries it was made with.
extern "C" NP_HIDDEN char** process_AllocCStrArray(size_t entries);
extern "C" NP_HIDDEN size_t process_CStrArrayEntries(char* const* array);
