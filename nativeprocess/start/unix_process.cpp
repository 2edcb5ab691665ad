// The process record: its allocation, the dispatch of its start, and its
// release. The start itself is in start.cpp, supervision in supervision.cpp.
#include "start/unix_process.h"

#include <array>
#include <cstdlib>

#include "base/cstr_array.h"
#include "base/unix_process_logger.h"

ProcessRecord* unix_AllocateProcessRecord(void) {
  auto* record = static_cast<ProcessRecord*>(calloc(1, sizeof(ProcessRecord)));
  if (record == nullptr) return nullptr;
  pthread_mutex_init(&record->stateLock, nullptr);
  pthread_mutex_init(&record->waiterLock, nullptr);
  return record;
}

int32_t unix_spawnProcess(ProcessRecord* record, int32_t detached, int32_t* sysErr) {
  const TraceScope trace("unix_spawnProcess()");
  // Started already: a record is spawned at most once.
  if (atoi(record->pid) != 0) return PROC_SUCCESS;
  int32_t status = PROC_SUCCESS;
  if (detached != 0) {
    process_log("Calling unix_CreateDetachedProcess.\n");
    status =
        unix_CreateDetachedProcess(record->executable, record->argv, record->envp, record->workingDirectory,
                                   record->priority, record->stdHandleFiles, record->umask, record->groupName,
                                   record->userName, record->processGroup, record, sysErr);
  } else {
    process_log("Calling unix_CreateProcess.\n");
    status = unix_CreateProcess(record->executable, record->argv, record->envp, record->workingDirectory,
                                record->priority, record->stdHandleFiles, record->umask, record->groupName,
                                record->userName, record->processGroup, record, sysErr);
  }
  process_log("Result from spawn was: [%d].\n", status);
  return status;
}

void unix_doneWithProcess(ProcessRecord* record) {
  TraceScope trace("unix_doneWithProcess()");
  if (record == nullptr) return;
  process_log("Destroying mutex for process (PID): [%s]\n", record->pid);
  pthread_mutex_destroy(&record->stateLock);
  pthread_mutex_destroy(&record->waiterLock);
}

void unix_DeallocateProcessSpawnData(ProcessRecord* record) {
  TraceScope trace("unix_DeallocateProcessSpawnData()");
  if (record == nullptr) return;
  for (char** text : std::array{&record->executable, &record->workingDirectory, &record->userName,
                                &record->groupName, &record->opaqueText}) {
    free(*text);
    *text = nullptr;
  }
  for (char*** array : std::array{&record->argv, &record->envp, &record->stdHandleFiles}) {
    ReleaseCStrArray(*array);
    *array = nullptr;
  }
}
