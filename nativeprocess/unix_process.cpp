// The process record: its allocation, the dispatch of its start, and its
// release. The start itself is in start.cpp, supervision in supervision.cpp.
#include "unix_process.h"

#include <array>
#include <cstdlib>

#include "cstr_array.h"
#include "unix_process_logger.h"

ProcessRecord* unix_AllocateProcessRecord(void) {
  auto* record = static_cast<ProcessRecord*>(calloc(1, sizeof(ProcessRecord)));
  if (record == nullptr) return nullptr;
  pthread_mutex_init(&record->stateLock, nullptr);
  pthread_mutex_init(&record->waiterLock, nullptr);
  // A record released without unix_doneWithProcess may have left its
  // address in the table of collected ends; a new record is none of them.
  ForgetReaped(record);
  return record;
}

int32_t unix_spawnProcess(ProcessRecord* record, int32_t detached, int32_t* sysErr) {
  return SpawnWithAdditions(record, detached, nullptr, sysErr);
}

int32_t SpawnWithAdditions(ProcessRecord* record, int32_t detached, const StartAdditions* additions,
                           int32_t* sysErr) {
  const TraceScope trace("unix_spawnProcess()");
  // Started already: a record is spawned at most once.
  if (atoi(record->pid) != 0) return PROC_SUCCESS;
  int32_t status = PROC_SUCCESS;
  if (detached != 0) {
    process_log("Calling unix_CreateDetachedProcess.\n");
    status = CreateProcessFor(record, true, additions, sysErr);
  } else {
    process_log("Calling unix_CreateProcess.\n");
    status = CreateProcessFor(record, false, additions, sysErr);
  }
  process_log("Result from spawn was: [%d].\n", status);
  return status;
}

void unix_doneWithProcess(ProcessRecord* record) {
  TraceScope trace("unix_doneWithProcess()");
  if (record == nullptr) return;
  ForgetReaped(record);
  process_log("Destroying mutex for process (PID): [%s]\n", record->pid);
  pthread_mutex_destroy(&record->stateLock);
  pthread_mutex_destroy(&record->waiterLock);
}

void unix_DeallocateProcessSpawnData(ProcessRecord* record) {
  TraceScope trace("unix_DeallocateProcessSpawnData()");
  if (record == nullptr) return;
  // The loop takes the fields' addresses, so the nulls land in the record itself and not in
  // copies.
  for (char** text : std::array{&record->executable, &record->workingDirectory, &record->userName,
                                &record->groupName, &record->opaqueText}) {
    free(*text);
    *text = nullptr;
  }
  // additions is not released here, because it belongs to the caller.
  for (char*** array : std::array{&record->argv, &record->envp, &record->stdHandleFiles}) {
    ReleaseCStrArray(*array);
    *array = nullptr;
  }
}
