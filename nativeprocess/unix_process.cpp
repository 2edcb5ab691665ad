// The process core of libnativeprocess.
#include "unix_process.h"

#include <cstdlib>

ProcessRecord* unix_AllocateProcessRecord(void) {
  auto* record = static_cast<ProcessRecord*>(calloc(1, sizeof(ProcessRecord)));
  if (record == nullptr) return nullptr;
  pthread_mutex_init(&record->stateLock, nullptr);
  pthread_mutex_init(&record->waiterLock, nullptr);
  return record;
}
