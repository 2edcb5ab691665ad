// The parts of the start helper's own run time that are plain computation:
// the trace's formatting and the plan's numbers, as the helper has them
// without the C library (start_helper_libc.cpp puts them behind the C
// library's names). Separate from that file so that the tests can hold them
// against the C library's own functions.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "common/export.h"

// vsnprintf for what the child's trace formats: the conversions d, i, u, x,
// X, o, c, s, p and %, with the flags - 0 + space #, a width and a
// precision (a number or *), and the length modifiers hh, h, l, ll, j, z
// and t. The C library's rules for the result: the length the whole text
// would have, the buffer holding as much of it as fits and a terminator
// (nothing when `size` is 0). A conversion outside that set is written as
// it stands.
NP_HIDDEN int HelperFormat(char* buffer, size_t size, const char* format, va_list args);

// strtoll and strtoull in base 10: leading white space, an optional sign,
// the digits; `*end` after the last digit, or at `text` when there is none.
// On overflow the C library's limit, with *err set to ERANGE (else left
// alone).
NP_HIDDEN long long HelperParseSigned(const char* text, char** end, int* err);
NP_HIDDEN unsigned long long HelperParseUnsigned(const char* text, char** end, int* err);
