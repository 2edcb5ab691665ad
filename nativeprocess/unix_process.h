// The process core: the record that stands for one operating-system process,
// the status codes every operation returns, and the operations themselves.
//
// Every operation returns a status code and takes a pointer to sysErr last;
// callers set sysErr to 0 first and find the errno of the failing call there
// (0 when a failure has no errno).
#pragma once

#include <pthread.h>
#include <cstdint>

#include "../common/export.h"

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

inline constexpr int kPidTextSize = 128;

// One heap block per process known to Java, zeroed at allocation. The eight
// owned pointers from executable to opaqueText are the spawn data: they live
// only until the start has been attempted. state and exitCode change only
// under stateLock, waiterCount only under waiterLock; the two are never held
// together.
struct ProcessRecord {
  int32_t exitCode;
  char pid[kPidTextSize];
  int32_t state;
  char* executable;
  char** argv;
  char** envp;
  char* workingDirectory;
  int64_t priority;
  char** stdHandleFiles;
  int64_t umask;
  char* groupName;
  char* userName;
  int32_t processGroup;
  int32_t waiterCount;
  pthread_mutex_t stateLock;
  pthread_mutex_t waiterLock;
  char* opaqueText;
};

// Allocates a zeroed record with both locks initialised; null (errno set)
// when memory ran out. Released with unix_doneWithProcess and free.
extern "C" NP_HIDDEN ProcessRecord* unix_AllocateProcessRecord(void);

// ---------------------------------------------------------------------------
// Identity of the current process.
//
// The readers report the process's real user and group (getuid, getgid) in
// UTF-8 into the caller's buffer, always terminated within its `size` bytes
// (a longer name is cut); the home directory is "/" when the entry has none.
// The setters look the name (native codepage) up and change the whole
// process's user or group id; the supplementary groups stay as they are.
NP_EXPORT int32_t unix_getUser(char* name, uint64_t size, int32_t* sysErr);
NP_EXPORT int32_t unix_getGroup(char* name, uint64_t size, int32_t* sysErr);
NP_EXPORT int32_t unix_getUserHomeDirectory(char* directory, uint64_t size, int32_t* sysErr);
NP_EXPORT int32_t unix_setUser(const char* user, int32_t* sysErr);
NP_EXPORT int32_t unix_setGroup(const char* group, int32_t* sysErr);

// The status a failed user or group lookup stands for: `notFoundStatus` when
// the entry simply does not exist (error 0 and the errors that mean the
// same), else the status of the error number.
extern "C" NP_HIDDEN int32_t unix_LookupFailureStatus(int error, int32_t notFoundStatus);
