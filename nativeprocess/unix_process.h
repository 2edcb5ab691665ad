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

struct StartAdditions;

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
  // Set (under stateLock) once this library has collected the process's
  // exit status: from then on its id is free and may name another process.
  int32_t reaped;
  // What a start of the public API asks beyond the fields above; null for a
  // start of the raw glue. Spawn data too: the caller's, read only until the
  // start has been attempted.
  const StartAdditions* additions;
};

// Allocates a zeroed record with both locks initialised; null (errno set)
// when memory ran out. Released with unix_doneWithProcess and free.
extern "C" NP_HIDDEN ProcessRecord* unix_AllocateProcessRecord(void);

// --- Starting processes ------------------------------------------------------
//
// A start makes a child (or, detached, an intermediate child that makes the
// grandchild), which prepares itself and execs; a failure on the way comes
// back over the exec-outcome pipe (exec_outcome.h). The plan is in
// start_plan.h, the making of the child in launch.h.

#include "child_steps.h"

// What a start of the public API adds to the record's attributes: the
// descriptors to place and a new session (see ChildAdditions), the whole
// environment instead of entries added to the inherited one, and the
// program's own argv[0].
struct StartAdditions {
  ChildAdditions child{};
  // envp is the environment: nothing is inherited (its entries are
  // NAME=value, each name once).
  bool replaceEnvironment = false;
  const char* argv0 = nullptr;  // null: the executable as given
  // The start time-out of this start, in milliseconds; 0: the library's own
  // (__JNI_PROCESS_CREATE_TIMEOUT).
  int64_t startTimeoutMillis = 0;
};

// Starts the record's spawn data attached (detached == 0) or detached, unless
// the record's pid text already reads as a number other than 0.
NP_EXPORT int32_t unix_spawnProcess(ProcessRecord* record, int32_t detached, int32_t* sysErr);
NP_EXPORT int32_t unix_CreateProcess(const char* executable, char* const* argv, char* const* envp,
                                     const char* workingDirectory, int64_t priority,
                                     char* const* stdHandleFiles, int64_t umask, const char* groupName,
                                     const char* userName, int32_t processGroup, ProcessRecord* record,
                                     int32_t* sysErr);
NP_EXPORT int32_t unix_CreateDetachedProcess(const char* executable, char* const* argv, char* const* envp,
                                             const char* workingDirectory, int64_t priority,
                                             char* const* stdHandleFiles, int64_t umask,
                                             const char* groupName, const char* userName,
                                             int32_t processGroup, ProcessRecord* record, int32_t* sysErr);

// --- Supervision, signals and release ---------------------------------------
// The process id is read afresh from the pid text by every operation; the
// creating methods guarantee that it is positive.

// Never blocks: collects the status of an ended child, or, for a process that
// is not our child, probes its existence. Keeps state and exitCode current.
NP_EXPORT int32_t unix_PingProcess(ProcessRecord* record, int32_t* sysErr);
// Blocks until the process has ended; a non-child is polled every 2 seconds.
NP_EXPORT int32_t unix_WaitForProcessTermination(ProcessRecord* record, int32_t* sysErr);
// Polls every 2 seconds for at most timeoutSeconds (-1: no limit);
// PROC_STILL_ACTIVE when the time ran out.
NP_EXPORT int32_t unix_WaitForProcessTerminationWithTimeout(ProcessRecord* record, int32_t timeoutSeconds,
                                                            int32_t* sysErr);
// PROC_SUCCESS once the process has ended (exitCode then holds what is
// known), PROC_STILL_ACTIVE while it runs.
NP_EXPORT int32_t unix_GetProcessExitCode(ProcessRecord* record, int32_t* sysErr);
// Confirms that the process given by the record's pid runs and marks the
// record running; PROC_HAS_EXITED when no such process runs.
NP_EXPORT int32_t unix_AdoptProcess(ProcessRecord* record, int32_t* sysErr);

// SIGTERM, SIGKILL and SIGQUIT. A process that no longer exists counts as
// signalled; none of them changes state or exitCode itself.
NP_EXPORT int32_t unix_StopProcess(ProcessRecord* record, int32_t* sysErr);
NP_EXPORT int32_t unix_KillProcess(ProcessRecord* record, int32_t* sysErr);
NP_EXPORT int32_t unix_GenerateJVMThreadDump(ProcessRecord* record, int32_t* sysErr);
// Destroys the record's locks (null is ignored); the caller frees the block.
NP_EXPORT void unix_doneWithProcess(ProcessRecord* record);
// Frees the spawn data and sets it absent; everything else stays. Null is
// ignored, and a second call frees nothing.
NP_EXPORT void unix_DeallocateProcessSpawnData(ProcessRecord* record);

// The state letter of /proc/<pid>/stat ('Z' for a zombie), or 0 when it
// cannot be read.
extern "C" NP_HIDDEN char unix_ReadProcState(int32_t pid);

// ---------------------------------------------------------------------------
// Identity of the current process.
//
// The readers report the process's real user and group (getuid, getgid) in
// UTF-8 into the caller's buffer, always terminated within its `size` bytes
// (a longer name is cut); the home directory is "/" when the entry has none.
// The setters look the name (native codepage) up and change the whole
// process's user or group id (a root process that changes its user takes
// that user's supplementary groups instead of root's).
NP_EXPORT int32_t unix_getUser(char* name, uint64_t size, int32_t* sysErr);
NP_EXPORT int32_t unix_getGroup(char* name, uint64_t size, int32_t* sysErr);
NP_EXPORT int32_t unix_getUserHomeDirectory(char* directory, uint64_t size, int32_t* sysErr);
NP_EXPORT int32_t unix_setUser(const char* user, int32_t* sysErr);
NP_EXPORT int32_t unix_setGroup(const char* group, int32_t* sysErr);

// The status a failed user or group lookup stands for: `notFoundStatus` when
// the entry simply does not exist (error 0 and the errors that mean the
// same), else the status of the error number.
extern "C" NP_HIDDEN int32_t unix_LookupFailureStatus(int error, int32_t notFoundStatus);
