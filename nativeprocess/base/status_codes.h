// The status codes every operation of the library returns, and the child's
// steps, the start and the identity code report: small enough to include
// without the process record.
#pragma once

#include <cstdint>

inline constexpr int32_t PROC_SUCCESS = 0;
inline constexpr int32_t PROC_INVALID_PRIORITY = 1;
inline constexpr int32_t PROC_INVALID_GROUP = 2;
inline constexpr int32_t PROC_INVALID_USERNAME = 3;
inline constexpr int32_t PROC_INVALID_DIRECTORY = 4;
inline constexpr int32_t PROC_INVALID_PROCESS_GROUP = 5;
inline constexpr int32_t PROC_INVALID_FILE = 6;
inline constexpr int32_t PROC_HAS_EXITED = 7;
inline constexpr int32_t PROC_STILL_ACTIVE = 8;
inline constexpr int32_t PROC_WAIT_FOR_SELF = 9;
inline constexpr int32_t PROC_SYSTEM_ERR = 10;
inline constexpr int32_t PROC_INVALID_EXECUTABLE = 11;
inline constexpr int32_t PROC_OUT_OF_FILE_HANDLES = 12;
inline constexpr int32_t PROC_OUT_OF_MEMORY = 13;
inline constexpr int32_t PROC_ACCESS_DENIED = 14;
inline constexpr int32_t PROC_NOT_SUPPORTED = 15;
inline constexpr int32_t PROC_CREATE_TIMEOUT = 16;
