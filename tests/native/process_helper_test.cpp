// Native handles and the process record's initial state.
#include "jni/process_helper.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/unix_process_logger.h"
#include "start/unix_process.h"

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

// ---------------------------------------------------------------------------
// Environment keys

// The key functions' trace goes to standard output, as in a library that no
// JVM loaded; each case looks at what its call wrote.
class EnvKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("__JNI_PROCESS_DEBUG", "", 1);
    setenv("__JNI_PROCESS_ENTRYEXIT", "", 1);
    __jvm = nullptr;
    process_log_init_dbg(nullptr);
  }
  void TearDown() override {
    unsetenv("__JNI_PROCESS_DEBUG");
    unsetenv("__JNI_PROCESS_ENTRYEXIT");
    __proc_dbg_enabled = 0;
    __proc_entryexit_enabled = 0;
  }
};

bool Has(const std::string& out, const std::string& line) {
  return out.find("]: " + line) != std::string::npos;
}

struct KeyCase {
  const char* entry;
  size_t size;
  const char* key;  // what dest holds afterwards ("untouched" when it was left alone)
  bool warned;      // the truncation warning was written
};

class GetKeyTest : public EnvKeyTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(GetKeyTest, ExtractsTheNameUpToTheFirstEquals) {
  const KeyCase& c = GetParam();
  char dest[32] = "untouched";
  testing::internal::CaptureStdout();
  GetKey(c.entry, dest, c.size);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_STREQ(c.key, dest);
  EXPECT_EQ(
      c.warned,
      Has(out, "The array termination was at the final index of the buffer, key may have been truncated.\n"))
      << out;
  EXPECT_TRUE(Has(out, "> entering: [GetKey]\n")) << out;
  EXPECT_TRUE(Has(out, "< exiting: [GetKey]\n")) << out;
  if (c.entry != nullptr && c.size > 1) {
    const std::string key = c.key;
    EXPECT_TRUE(Has(out, "Key array was size: [" + std::to_string(c.size) +
                             "].  Key terminated at array index [" + std::to_string(key.size()) + "]\n"))
        << out;
    EXPECT_TRUE(Has(out, "   Key obtained was: [" + key + "]\n")) << out;
  } else {
    EXPECT_FALSE(Has(out, "Key array was size")) << out;
  }
  EXPECT_EQ(c.entry == nullptr, Has(out, "Buffer array passed into GetKey was null.\n")) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Entries, GetKeyTest,
    ::testing::Values(KeyCase{"PATH=/bin", 32, "PATH", false}, KeyCase{"NOEQUALS", 32, "NOEQUALS", false},
                      KeyCase{"=x", 32, "", false}, KeyCase{"A=b=c", 32, "A", false},
                      KeyCase{"ABCDEFG=1", 4, "ABC", true}, KeyCase{"ABCD=1", 5, "ABCD", true},
                      KeyCase{"ABCD=1", 6, "ABCD", false}, KeyCase{"ABCD=1", 1, "", false},
                      KeyCase{"ABCD=1", 0, "untouched", false}, KeyCase{nullptr, 32, "untouched", false}));

struct KeyPair {
  const char* first;
  const char* second;
  int sign;  // of the result
};

class TestKeysTest : public EnvKeyTest, public ::testing::WithParamInterface<KeyPair> {};

TEST_P(TestKeysTest, ComparesTheNamesWithoutRegardToCase) {
  const KeyPair& c = GetParam();
  testing::internal::CaptureStdout();
  const int result = TestKeys(c.first, c.second);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(c.sign, (result > 0) - (result < 0));
  EXPECT_TRUE(Has(out, "> entering: [TestKeys]\n")) << out;
  EXPECT_TRUE(Has(out, "< exiting: [TestKeys]\n")) << out;
}

INSTANTIATE_TEST_SUITE_P(Pairs, TestKeysTest,
                         ::testing::Values(KeyPair{"Path=a", "PATH=b", 0}, KeyPair{"A=1", "B=1", -1},
                                           KeyPair{"B=1", "a=1", 1},
                                           // only the names count, and a name ends at the first "="
                                           KeyPair{"HOME=/x", "HOME=/y", 0}, KeyPair{"AB=1", "A=1B", 1},
                                           KeyPair{"NOVALUE", "novalue=", 0},
                                           // null entries sort after all others
                                           KeyPair{nullptr, "A=1", 1}, KeyPair{"A=1", nullptr, -1},
                                           KeyPair{nullptr, nullptr, 0}));

TEST_F(EnvKeyTest, LongNamesCompareByTheirFirst1023Bytes) {
  const std::string base(1023, 'k');
  EXPECT_EQ(0, TestKeys((base + "A=1").c_str(), (base + "B=1").c_str()));
  EXPECT_GT(0, TestKeys((base.substr(1) + "A=1").c_str(), (base.substr(1) + "B=1").c_str()));
}

}  // namespace
