// Thread-safe system error text.
#pragma once

#include <cstddef>

#include "common/export.h"

// 0 with the text in buf, or -1 with errno set (ERANGE when buf is too small).
NP_EXPORT int process_strerror_r(int errnum, char* buf, size_t size);
