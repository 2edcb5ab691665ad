// Conversion of NUL-terminated text between the locale's codepage and UTF-8,
// into caller-supplied buffers. Each returns the destination, or null when
// the text could not be converted; callers then use the unconverted text.
#pragma once

#include <iconv.h>
#include <cstddef>
#include <cstdint>

#include "common/export.h"

NP_EXPORT char* process_stringConverterToUTF8(char* dest, const char* src, size_t destSize);
NP_EXPORT char* process_stringConverterFromUTF8(char* dest, const char* src, size_t destSize);
NP_EXPORT char* process_stringConverter(char* dest, const char* src, size_t destSize, const char* fromCodeset,
                                        const char* toCodeset);
NP_EXPORT int iconv_valid(iconv_t cd);

// Copies at most destSize bytes of src, NUL-fills the rest and always
// terminates dest within its buffer. destSize must be at least 1.
extern "C" NP_HIDDEN void process_boundedCopy(char* dest, const char* src, size_t destSize);
