// The process record: its allocation, the dispatch of its start, and its
// release, and which records' ends were collected. The start itself is in
// start.cpp, supervision in supervision.cpp.
#include "start/unix_process.h"

#include <array>
#include <cstdint>
#include <cstdlib>

#include "base/cstr_array.h"
#include "base/unix_process_logger.h"
#include "common/sys_calls.h"

namespace {

// The side table of MarkReaped: an open-addressing set of record addresses
// under a lock of its own, which is taken alone (never with a record's
// locks) and never across a system call. It holds the records whose end was
// collected and that are not released yet, so it stays small; it grows by
// doubling, an entry leaves by backward-shift deletion, and the table is
// freed when its last entry has left.
pthread_mutex_t gReapedLock = PTHREAD_MUTEX_INITIALIZER;
const ProcessRecord** gReaped = nullptr;
size_t gReapedSlots = 0;  // a power of two, or 0
size_t gReapedCount = 0;

size_t ReapedHome(const ProcessRecord* record, size_t slots) {
  auto key = reinterpret_cast<uintptr_t>(record) >> 3;
  key *= UINT64_C(0x9E3779B97F4A7C15);
  return static_cast<size_t>(key >> 17) & (slots - 1);
}

// The slot that holds `record`, or the empty one where it would go (gReapedLock held, gReapedSlots > 0).
size_t ReapedSlot(const ProcessRecord* record) {
  size_t i = ReapedHome(record, gReapedSlots);
  while (gReaped[i] != nullptr && gReaped[i] != record) i = (i + 1) & (gReapedSlots - 1);
  return i;
}

// Room for one more entry at most half full; false when memory ran out.
bool ReapedRoomForOneMore() {
  if (2 * (gReapedCount + 1) <= gReapedSlots) return true;
  const size_t slots = gReapedSlots == 0 ? 64 : 2 * gReapedSlots;
  auto** grown = static_cast<const ProcessRecord**>(calloc(slots, sizeof(const void*)));
  if (grown == nullptr) return false;
  const ProcessRecord** old = gReaped;
  const size_t oldSlots = gReapedSlots;
  gReaped = grown;
  gReapedSlots = slots;
  for (size_t i = 0; i < oldSlots; ++i) {
    if (old[i] != nullptr) gReaped[ReapedSlot(old[i])] = old[i];
  }
  free(old);
  return true;
}

}  // namespace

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

void MarkReaped(const ProcessRecord* record) {
  MutexLock lock(&gReapedLock);
  if (!ReapedRoomForOneMore()) {
    process_log("No memory to note that process (PID): [%s] was collected.\n", record->pid);
    return;
  }
  const size_t i = ReapedSlot(record);
  if (gReaped[i] == nullptr) ++gReapedCount;
  gReaped[i] = record;
}

bool WasReaped(const ProcessRecord* record) {
  MutexLock lock(&gReapedLock);
  return gReapedSlots != 0 && gReaped[ReapedSlot(record)] == record;
}

void ForgetReaped(const ProcessRecord* record) {
  MutexLock lock(&gReapedLock);
  if (gReapedSlots == 0) return;
  size_t hole = ReapedSlot(record);
  if (gReaped[hole] == nullptr) return;
  gReaped[hole] = nullptr;
  if (--gReapedCount == 0) {
    // The last one gone: the table goes too, so that a library whose
    // records are all released holds no memory for them.
    free(gReaped);
    gReaped = nullptr;
    gReapedSlots = 0;
    return;
  }
  // Moves back every later entry of the run that may no longer be found
  // past the hole.
  const size_t mask = gReapedSlots - 1;
  for (size_t i = (hole + 1) & mask; gReaped[i] != nullptr; i = (i + 1) & mask) {
    const size_t home = ReapedHome(gReaped[i], gReapedSlots);
    // The entry stays when its home lies cyclically in (hole, i].
    const bool stays = hole <= i ? (hole < home && home <= i) : (hole < home || home <= i);
    if (stays) continue;
    gReaped[hole] = gReaped[i];
    gReaped[i] = nullptr;
    hole = i;
  }
}
