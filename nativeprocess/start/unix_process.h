// The process core: the record that stands for one operating-system process,
// and the operations themselves (their status codes: base/status_codes.h).
//
// Every operation returns a status code and takes a pointer to sysErr last;
// callers set sysErr to 0 first and find the errno of the failing call there
// (0 when a failure has no errno).
#pragma once

#include <pthread.h>
#include <cstdint>

#include "base/status_codes.h"
#include "common/export.h"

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
};
// The layout is an interface: callers allocate records of exactly this size
// and pass them to the exported operations. What the library keeps beyond
// these fields lives elsewhere (a start's additions are an argument of
// SpawnWithAdditions, the collected ends a side table in unix_process.cpp).
static_assert(sizeof(ProcessRecord) == 216 + 2 * sizeof(pthread_mutex_t) + sizeof(char*),
              "the process record's layout is fixed");

// Allocates a zeroed record with both locks initialised; null (errno set)
// when memory ran out. Released with unix_doneWithProcess and free.
extern "C" NP_HIDDEN ProcessRecord* unix_AllocateProcessRecord(void);

// --- Starting processes ------------------------------------------------------
//
// A start makes a child (or, detached, an intermediate child that makes the
// grandchild), which prepares itself and execs; a failure on the way comes
// back over the exec-outcome pipe (exec_outcome.h). The plan is in
// start_plan.h, the making of the child in launch.h.

#include "child/child_steps.h"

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
  // Where a start whose child could not apply one of child.bounds tells
  // which (see SplitBoundFailure); null: nobody asks.
  int32_t* failedBound = nullptr;
  // The start time-out of this start, in milliseconds; 0: the library's own
  // (__JNI_PROCESS_CREATE_TIMEOUT).
  int64_t startTimeoutMillis = 0;
};

// Starts the record's spawn data attached (detached == 0) or detached, unless
// the record's pid text already reads as a number other than 0.
NP_EXPORT int32_t unix_spawnProcess(ProcessRecord* record, int32_t detached, int32_t* sysErr);
// unix_spawnProcess with what a start of the public API adds (null: nothing,
// as the raw glue's start); `additions` is read during the start only.
NP_HIDDEN int32_t SpawnWithAdditions(ProcessRecord* record, int32_t detached, const StartAdditions* additions,
                                     int32_t* sysErr);
// The attached (or detached) start of the record's spawn data with
// `additions`, as unix_CreateProcess (unix_CreateDetachedProcess) makes it.
NP_HIDDEN int32_t CreateProcessFor(ProcessRecord* record, bool detached, const StartAdditions* additions,
                                   int32_t* sysErr);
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

// Which records' processes this library has collected the exit status of:
// from then on the id is free and may name another process, so the record
// is never signalled again. Kept beside the records, whose layout has no
// room for it; a record leaves the table in unix_doneWithProcess.
NP_HIDDEN void MarkReaped(const ProcessRecord* record);
NP_HIDDEN bool WasReaped(const ProcessRecord* record);
NP_HIDDEN void ForgetReaped(const ProcessRecord* record);

// The state letter of /proc/<pid>/stat ('Z' for a zombie), or 0 when it
// cannot be read.
extern "C" NP_HIDDEN char unix_ReadProcState(int32_t pid);
