// Exact conversion between Java's UTF-16 and UTF-8, into caller-supplied
// buffers: no allocation, no locale, no library state, so that both
// libraries can link it without carrying anything else of the other.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/export.h"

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
