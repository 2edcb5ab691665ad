// Native handles and the process record's initial state.
#include "jni/process_helper.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <string>

#include "base/unix_process_logger.h"
#include "start/unix_process.h"
#include "unix_process_test_support.h"

namespace {

TEST(NativeHandle, RoundTripsEveryPointerAndZeroIsNull) {
  int local = 0;
  void* heap = malloc(1);
  // The last value is 0xfffffffffffffff8 on a 64-bit platform, negative as a jlong, and still has
  // to come back unchanged. It is never dereferenced.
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
  // The locks live inside the record, so they are destroyed before its memory is freed.
  pthread_mutex_destroy(&r->stateLock);
  pthread_mutex_destroy(&r->waiterLock);
  free(r);
}

// The record as callers lay it out: these fields in this order, nothing
// after opaqueText. A caller that allocates exactly this much and hands it
// to the exported operations must never be read or written past its end.
struct CallersRecord {
  int32_t exitCode;
  char pid[128];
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

TEST(ProcessRecord, LayoutIsTheCallersFieldForField) {
  EXPECT_EQ(sizeof(CallersRecord), sizeof(ProcessRecord));
  EXPECT_EQ(alignof(CallersRecord), alignof(ProcessRecord));
#define EXPECT_SAME_OFFSET(field) \
  EXPECT_EQ(offsetof(CallersRecord, field), offsetof(ProcessRecord, field)) << #field
  EXPECT_SAME_OFFSET(exitCode);
  EXPECT_SAME_OFFSET(pid);
  EXPECT_SAME_OFFSET(state);
  EXPECT_SAME_OFFSET(executable);
  EXPECT_SAME_OFFSET(argv);
  EXPECT_SAME_OFFSET(envp);
  EXPECT_SAME_OFFSET(workingDirectory);
  EXPECT_SAME_OFFSET(priority);
  EXPECT_SAME_OFFSET(stdHandleFiles);
  EXPECT_SAME_OFFSET(umask);
  EXPECT_SAME_OFFSET(groupName);
  EXPECT_SAME_OFFSET(userName);
  EXPECT_SAME_OFFSET(processGroup);
  EXPECT_SAME_OFFSET(waiterCount);
  EXPECT_SAME_OFFSET(stateLock);
  EXPECT_SAME_OFFSET(waiterLock);
  EXPECT_SAME_OFFSET(opaqueText);
#undef EXPECT_SAME_OFFSET
  // The 64-bit layout as numbers, on every processor this is built for.
  EXPECT_EQ(216u, offsetof(CallersRecord, stateLock));
  EXPECT_EQ(216u + 2 * sizeof(pthread_mutex_t) + 8, sizeof(CallersRecord));
}

// Records of exactly the caller's size, each ending where an inaccessible
// page begins: a read or write past the end is a SIGSEGV.
class GuardedRecords {
 public:
  GuardedRecords() {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    base_ = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base_ != MAP_FAILED) mprotect(static_cast<char*>(base_) + page_, page_, PROT_NONE);
  }
  ~GuardedRecords() {
    if (base_ != MAP_FAILED) munmap(base_, 2 * page_);
  }
  GuardedRecords(const GuardedRecords&) = delete;
  GuardedRecords& operator=(const GuardedRecords&) = delete;
  bool ok() const { return base_ != MAP_FAILED; }
  // A zeroed record with its locks initialised, as the creating methods make
  // one, right below the guard page.
  ProcessRecord* Fresh() {
    char* block = static_cast<char*>(base_) + page_ - sizeof(CallersRecord);
    memset(block, 0, sizeof(CallersRecord));
    auto* record = reinterpret_cast<CallersRecord*>(block);
    pthread_mutex_init(&record->stateLock, nullptr);
    pthread_mutex_init(&record->waiterLock, nullptr);
    return reinterpret_cast<ProcessRecord*>(block);
  }

 private:
  size_t page_ = 0;
  void* base_ = MAP_FAILED;
};

// Every exported operation on such records: starts that succeed and fail,
// attached and detached, then ping, both waits, the exit code, adoption, the
// three signals and the release. Run in a process of its own, so that a
// SIGSEGV is a failed check, not the end of the suite.
TEST(ProcessRecord, ExportedOperationsStayInsideACallersRecordOfExactlyItsSize) {
  const std::string problem = spawn_test::InForkedProcess(
      [] {
        spawn_test::Checks check;
        GuardedRecords memory;
        if (!memory.ok()) return std::string("mmap failed");
        char trueProgram[] = "/bin/true";
        char missing[] = "/nonexistent/program";
        int32_t sysErr = 0;

        ProcessRecord* r = memory.Fresh();
        r->executable = trueProgram;
        strcpy(r->pid, "0");
        r->state = 1;
        check.Eq(PROC_SUCCESS, unix_spawnProcess(r, 0, &sysErr), "start of /bin/true");
        check.Eq(PROC_SUCCESS, unix_WaitForProcessTermination(r, &sysErr), "wait");
        check.Eq(0, r->state, "state after the wait");
        check.Eq(PROC_SUCCESS, unix_PingProcess(r, &sysErr), "ping of the ended child");
        check.Eq(PROC_SUCCESS, unix_WaitForProcessTerminationWithTimeout(r, 1, &sysErr),
                 "wait with time-out");
        check.Eq(PROC_SUCCESS, unix_GetProcessExitCode(r, &sysErr), "exit code");
        check.Eq(0, r->exitCode, "exit code of /bin/true");
        // Its end was collected: none of the signals goes out, and each says so.
        check.Eq(PROC_SUCCESS, unix_StopProcess(r, &sysErr), "stop");
        check.Eq(PROC_SUCCESS, unix_KillProcess(r, &sysErr), "kill");
        check.Eq(PROC_SUCCESS, unix_GenerateJVMThreadDump(r, &sysErr), "thread dump");
        unix_doneWithProcess(r);

        for (const int32_t detached : {0, 1}) {
          r = memory.Fresh();
          r->executable = missing;
          strcpy(r->pid, "0");
          r->state = 1;
          sysErr = 0;
          check.Eq(PROC_INVALID_EXECUTABLE, unix_spawnProcess(r, detached, &sysErr),
                   "start of a missing program, detached " + std::to_string(detached));
          check.Eq(ENOENT, sysErr, "sysErr of the missing program");
          check.Eq(0, r->state, "state after the failed start");
          unix_doneWithProcess(r);
        }

        // The current process, adopted by id: alive, not a child.
        r = memory.Fresh();
        snprintf(r->pid, sizeof r->pid, "%d", static_cast<int>(getpid()));
        check.Eq(PROC_SUCCESS, unix_AdoptProcess(r, &sysErr), "adoption of this process");
        check.Eq(PROC_STILL_ACTIVE, unix_WaitForProcessTerminationWithTimeout(r, 0, &sysErr),
                 "wait with no time on a running process");
        check.Eq(PROC_STILL_ACTIVE, unix_GetProcessExitCode(r, &sysErr), "exit code of a running process");
        unix_DeallocateProcessSpawnData(r);
        unix_doneWithProcess(r);
        check.True(spawn_test::HasNoChildren(), "children left");
        return check.failures();
      },
      60);
  EXPECT_EQ("", problem);
}

// ---------------------------------------------------------------------------
// Environment keys

// The key functions' trace goes to standard output, as in a library that no
// JVM loaded; each case looks at what its call wrote.
class EnvKeyTest : public ::testing::Test {
 protected:
  // The variables have to be set before process_log_init_dbg, which turns the tracing on.
  void SetUp() override {
    setenv("__JNI_PROCESS_DEBUG", "", 1);
    setenv("__JNI_PROCESS_ENTRYEXIT", "", 1);
    __jvm = nullptr;
    process_log_init_dbg(nullptr);
  }
  void TearDown() override {
    unsetenv("__JNI_PROCESS_DEBUG");
    unsetenv("__JNI_PROCESS_ENTRYEXIT");
    // Unsetting the variables does not undo flags that are already set, so both are cleared by
    // hand; otherwise later tests would trace too.
    __proc_dbg_enabled = 0;
    __proc_entryexit_enabled = 0;
  }
};

// Looks for line right after the closing bracket of a trace prefix, so the varying prefix itself
// need not be known.
bool Has(const std::string& out, const std::string& line) {
  return out.find("]: " + line) != std::string::npos;
}

struct KeyCase {
  const char* entry;
  size_t size;
  const char* key;  // what dest holds afterwards ("untouched" when it was left alone)
  bool warned;      // the truncation warning was written
};

// WithParamInterface adds the parameter to a fixture that already derives from Test; TestWithParam
// would bring in a second Test base.
class GetKeyTest : public EnvKeyTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(GetKeyTest, ExtractsTheNameUpToTheFirstEquals) {
  const KeyCase& c = GetParam();
  // The marker text shows whether GetKey wrote to dest at all.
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
  // The size line is expected only with an entry and room for a character besides the terminator.
  // For "ABCDEFG=1" and size 4 the key is "ABC", terminated at index 3.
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

// The warning depends on where the terminator lands, not on whether anything was cut: "ABCD" in 5
// bytes ends at index 4, the last one, and warns although it is whole; 6 bytes give no warning.
// Size 1 gives an empty key without a warning.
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
  // Reduces the result to -1, 0 or 1, since only its sign is relied on.
  EXPECT_EQ(c.sign, (result > 0) - (result < 0));
  EXPECT_TRUE(Has(out, "> entering: [TestKeys]\n")) << out;
  EXPECT_TRUE(Has(out, "< exiting: [TestKeys]\n")) << out;
}

// "AB=1" against "A=1B" compares AB with A, so the longer name sorts after. "B" against "a" is
// positive only because case is folded: by byte value B would come first.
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
  // The names differ only in byte 1024, past the part that is compared.
  EXPECT_EQ(0, TestKeys((base + "A=1").c_str(), (base + "B=1").c_str()));
  // With one k less, 1022 of them, the A and B are byte 1023 and still count, so the result is
  // negative.
  EXPECT_GT(0, TestKeys((base.substr(1) + "A=1").c_str(), (base.substr(1) + "B=1").c_str()));
}

}  // namespace
