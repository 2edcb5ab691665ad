// Conversion of NUL-terminated text between the locale's codepage and UTF-8,
// into caller-supplied buffers. Each returns the destination, or null when
// the text could not be converted; callers then use the unconverted text.
#pragma once

#include <iconv.h>
#include <cstddef>
#include <cstdint>

#include "../common/export.h"

NP_EXPORT char* process_stringConverterToUTF8(char* dest, const char* src, size_t destSize);
NP_EXPORT char* process_stringConverterFromUTF8(char* dest, const char* src, size_t destSize);
NP_EXPORT char* process_stringConverter(char* dest, const char* src, size_t destSize, const char* fromCodeset,
                                        const char* toCodeset);
NP_EXPORT int iconv_valid(iconv_t cd);

// Copies at most destSize bytes of src, NUL-fills the rest and always
// terminates dest within its buffer. destSize must be at least 1.
extern "C" NP_HIDDEN void process_boundedCopy(char* dest, const char* src, size_t destSize);

// --- UTF-16 and UTF-8 ---------------------------------------------------------
//
// Java strings are UTF-16; the text the system sees is UTF-8 (before any
// codepage conversion). The JNI's own "UTF" functions use modified UTF-8,
// which writes NUL as C0 80 and each half of a surrogate pair as a 3-byte
// sequence, so a character outside the Basic Multilingual Plane would reach
// the system as six bytes that are not UTF-8 at all. These convert exactly.

// The result of process_utf16ToUtf8 for units that no NUL-terminated UTF-8
// text can carry.
inline constexpr size_t kNotUtf8Text = SIZE_MAX;

// Encodes `count` UTF-16 units as UTF-8 into dest (room for 3 * count + 1
// bytes) and terminates it; returns the length. An unpaired surrogate or a
// NUL gives kNotUtf8Text when `strict`, else U+FFFD in its place.
extern "C" NP_HIDDEN size_t process_utf16ToUtf8(const uint16_t* units, size_t count, char* dest, bool strict);

// Decodes `length` bytes of UTF-8 into dest (room for `length` units);
// returns the number of units. Each ill-formed part (a maximal subpart, as
// Java's own decoder counts them) becomes one U+FFFD.
extern "C" NP_HIDDEN size_t process_utf8ToUtf16(const char* text, size_t length, uint16_t* dest);

// Encodes UTF-16 units as the JNI's modified UTF-8 into dest (room for
// 3 * count + 1 bytes) and terminates it; returns the length.
extern "C" NP_HIDDEN size_t process_utf16ToModifiedUtf8(const uint16_t* units, size_t count, char* dest);
