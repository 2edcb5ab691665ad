// Native handles and the process record's initial state.
#include "process_helper.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "unix_process.h"

namespace {

TEST(NativeHandle, RoundTripsEveryPointerAndZeroIsNull) {
  int local = 0;
  void* heap = malloc(1);
  for (void* p : {static_cast<void*>(&local), heap, reinterpret_cast<void*>(~uintptr_t{0} - 7)}) {
    EXPECT_EQ(p, process_ConvertJlongToPointer(process_ConvertPointerTo64(p)));
  }
  free(heap);
  EXPECT_EQ(0, process_ConvertPointerTo64(nullptr));
  EXPECT_EQ(nullptr, process_ConvertJlongToPointer(0));
}

TEST(ProcessRecord, FreshRecordIsZeroedWithUsableLocks) {
  ProcessRecord* r = unix_AllocateProcessRecord();
  ASSERT_NE(nullptr, r);
  EXPECT_STREQ("", r->pid);
  EXPECT_EQ(0, r->state);
  EXPECT_EQ(0, r->exitCode);
  EXPECT_EQ(0, r->waiterCount);
  EXPECT_EQ(nullptr, r->executable);
  EXPECT_EQ(nullptr, r->argv);
  EXPECT_EQ(nullptr, r->envp);
  EXPECT_EQ(nullptr, r->workingDirectory);
  EXPECT_EQ(nullptr, r->stdHandleFiles);
  EXPECT_EQ(nullptr, r->groupName);
  EXPECT_EQ(nullptr, r->userName);
  EXPECT_EQ(nullptr, r->opaqueText);
  EXPECT_EQ(0, pthread_mutex_trylock(&r->stateLock));
  pthread_mutex_unlock(&r->stateLock);
  EXPECT_EQ(0, pthread_mutex_trylock(&r->waiterLock));
  pthread_mutex_unlock(&r->waiterLock);
  pthread_mutex_destroy(&r->stateLock);
  pthread_mutex_destroy(&r->waiterLock);
  free(r);
}

}  // namespace
