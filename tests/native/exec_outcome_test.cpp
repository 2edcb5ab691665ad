// The exec-outcome message and its wait, and the start time-out.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <thread>

#include "unix_process_test_support.h"

namespace {

using namespace spawn_test;

// --- The exec-outcome message -------------------------------------------------

struct MessageCase {
  const char* name;
  std::vector<unsigned char> bytes;  // what arrives before end of file
  ExecReportRead kind;
  int32_t status;
  int32_t sysErr;
  size_t leftInPipe = 0;  // bytes after the record, which are not read
};

std::vector<unsigned char> Bytes(std::initializer_list<uint32_t> values) {
  std::vector<unsigned char> out;
  for (uint32_t v : values) {
    const auto* p = reinterpret_cast<const unsigned char*>(&v);
    out.insert(out.end(), p, p + sizeof v);
  }
  return out;
}

std::vector<unsigned char> Cut(std::vector<unsigned char> bytes, size_t length) {
  bytes.resize(length);
  return bytes;
}

constexpr uint32_t kTag = kExecReportTag;
const std::vector<unsigned char> kWhole = Bytes({kTag, ENOENT, PROC_INVALID_EXECUTABLE});

class ExecOutcomeMessageTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(ExecOutcomeMessageTest, ReaderTellsWhatArrived) {
  const MessageCase& c = GetParam();
  EXPECT_EQ(c.kind, SeeExecReport(std::span(c.bytes).first(c.bytes.size() - c.leftInPipe)).kind);
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  ASSERT_EQ(static_cast<ssize_t>(c.bytes.size()), write(fds[1], c.bytes.data(), c.bytes.size()));
  close(fds[1]);
  int32_t sysErr = 0;
  EXPECT_EQ(c.status, ReadExecOutcome(fds[0], &sysErr));
  EXPECT_EQ(c.sysErr, sysErr);
  std::array<unsigned char, 64> rest{};
  EXPECT_EQ(static_cast<ssize_t>(c.leftInPipe), read(fds[0], rest.data(), rest.size()));
  close(fds[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Edges, ExecOutcomeMessageTest,
    ::testing::Values(
        MessageCase{"Nothing", {}, ExecReportRead::kExecuted, PROC_SUCCESS, 0},
        MessageCase{"Whole", kWhole, ExecReportRead::kReported, PROC_INVALID_EXECUTABLE, ENOENT},
        // fewer bytes than the tag and sysErr carry no errno: sysErr says 0
        MessageCase{"TwoBytes", Cut(kWhole, 2), ExecReportRead::kShort, PROC_SYSTEM_ERR, 0},
        MessageCase{"TagOnly", Cut(kWhole, 4), ExecReportRead::kShort, PROC_SYSTEM_ERR, 0},
        MessageCase{"SixBytes", Cut(kWhole, 6), ExecReportRead::kShort, PROC_SYSTEM_ERR, 0},
        // only the status is missing: the child's errno still counts
        MessageCase{"ThroughSysErr", Cut(kWhole, 8), ExecReportRead::kShort, PROC_SYSTEM_ERR, ENOENT},
        MessageCase{"ElevenBytes", Cut(kWhole, 11), ExecReportRead::kShort, PROC_SYSTEM_ERR, ENOENT},
        // two bare 4-byte values, sysErr then status: no tag, no errno
        MessageCase{"BareValues", Bytes({ENOENT, PROC_INVALID_EXECUTABLE}), ExecReportRead::kShort,
                    PROC_SYSTEM_ERR, 0},
        MessageCase{"WrongTag", Bytes({kTag + 1, ENOENT, PROC_INVALID_EXECUTABLE}), ExecReportRead::kUntagged,
                    PROC_SYSTEM_ERR, 0},
        MessageCase{"ByteSwappedTag", Bytes({__builtin_bswap32(kTag), ENOENT, 2}), ExecReportRead::kUntagged,
                    PROC_SYSTEM_ERR, 0},
        // the record counts; what follows it is not read
        MessageCase{"ExtraBytes", Bytes({kTag, EACCES, PROC_INVALID_DIRECTORY, 7, 8}),
                    ExecReportRead::kReported, PROC_INVALID_DIRECTORY, EACCES, 8}),
    [](const auto& row) { return row.param.name; });

// The rows above build their bytes by hand; here the real writer fills the pipe, so a change of
// field order or size on one side only would show.
TEST(ExecOutcomeMessage, WriterAndReaderAgree) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  WriteExecOutcome(fds[1], EACCES, PROC_INVALID_DIRECTORY);
  close(fds[1]);
  int32_t sysErr = 0;
  EXPECT_EQ(PROC_INVALID_DIRECTORY, ReadExecOutcome(fds[0], &sysErr));
  EXPECT_EQ(EACCES, sysErr);
  close(fds[0]);
}

TEST(ExecOutcomeMessage, AFailedReadIsASystemError) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  int32_t sysErr = 0;
  EXPECT_EQ(PROC_SYSTEM_ERR, ReadExecOutcome(fds[1], &sysErr));  // the write end cannot be read
  EXPECT_EQ(EBADF, sysErr);
  close(fds[0]);
  close(fds[1]);
}

// --- The start time-out -------------------------------------------------------

struct TimeoutCase {
  const char* value;  // null: the variable is not set
  int64_t seconds;
};

class StartTimeoutTest : public ::testing::TestWithParam<TimeoutCase> {
 protected:
  // The variable belongs to the whole test process, so a value left behind would change the
  // time-out of later tests.
  void TearDown() override { unsetenv("__JNI_PROCESS_CREATE_TIMEOUT"); }
};

TEST_P(StartTimeoutTest, MinutesFromTheVariableWith120SecondsAsFloor) {
  if (GetParam().value == nullptr) {
    unsetenv("__JNI_PROCESS_CREATE_TIMEOUT");
  } else {
    setenv("__JNI_PROCESS_CREATE_TIMEOUT", GetParam().value, 1);
  }
  EXPECT_EQ(GetParam().seconds, unix_getStartProcessTimeout())
      << (GetParam().value ? GetParam().value : "unset");
}

// The value counts only as one to five digits and nothing else. "00005" gives 5 * 60 = 300, while
// "000005" has six characters and falls back to 120. "2" is valid, but its 120 s equal the floor,
// so "3" is the first value that changes the result.
INSTANTIATE_TEST_SUITE_P(Values, StartTimeoutTest,
                         ::testing::Values(TimeoutCase{nullptr, 120}, TimeoutCase{"", 120},
                                           TimeoutCase{"0", 120}, TimeoutCase{"1", 120},
                                           TimeoutCase{"2", 120}, TimeoutCase{"00002", 120},
                                           TimeoutCase{"3", 180}, TimeoutCase{"00005", 300},
                                           TimeoutCase{"99999", 5999940}, TimeoutCase{"000005", 120},
                                           TimeoutCase{"123456", 120}, TimeoutCase{"+3", 120},
                                           TimeoutCase{"-3", 120}, TimeoutCase{"3a", 120},
                                           TimeoutCase{" 3", 120}, TimeoutCase{"3.5", 120}));

// --- Waiting for the outcome --------------------------------------------------

TEST(WaitForExecOutcome, TimesOutWhenTheWriterStaysSilentAndClosesBothEnds) {
  const ShortTimeout shortTimeout(2);  // 120 s of time-out last 240 ms
  int32_t fds[2];
  int32_t sysErr = 0;
  ASSERT_EQ(PROC_SUCCESS, InitializePipe(fds, &sysErr));
  // While this copy is open the pipe cannot reach end of file, which the reader would take for a
  // successful exec.
  const int writer = dup(fds[1]);  // somebody else still holds the write end
  // Saved before the call, so that the checks below do not depend on what it leaves in fds.
  const int32_t readEnd = fds[0], writeEnd = fds[1];
  EXPECT_EQ(PROC_CREATE_TIMEOUT, WaitForExecOutcome(fds, &sysErr));
  EXPECT_EQ(ETIMEDOUT, sysErr);
  // F_GETFD fails on a descriptor that is not open, so -1 shows that the wait closed it.
  EXPECT_EQ(-1, fcntl(readEnd, F_GETFD));
  EXPECT_EQ(-1, fcntl(writeEnd, F_GETFD));
  close(writer);
}

// The empty message stands for success only because exec itself closes the write end. Without the
// flag the started program would hold it open and the wait would run into its time-out.
TEST(WaitForExecOutcome, BothEndsAreCloseOnExec) {
  int32_t fds[2];
  int32_t sysErr = 0;
  ASSERT_EQ(PROC_SUCCESS, InitializePipe(fds, &sysErr));
  EXPECT_EQ(FD_CLOEXEC, fcntl(fds[0], F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(FD_CLOEXEC, fcntl(fds[1], F_GETFD) & FD_CLOEXEC);
  close(fds[0]);
  close(fds[1]);
}

// A real handler is needed: SIG_IGN would discard the signal without interrupting anything, and
// the default action of SIGUSR1 ends the process.
void Ignore(int) {}

// Signals that interrupt the wait neither end it early nor stretch it: the
// wait goes on with the time that remains.
TEST(WaitForExecOutcome, InterruptedWaitGoesOnWithTheRemainingTime) {
  struct sigaction action {};
  action.sa_handler = Ignore;  // no SA_RESTART: every signal interrupts the wait
  struct sigaction old {};
  sigaction(SIGUSR1, &action, &old);
  const ShortTimeout shortTimeout(5);  // 600 ms
  int32_t fds[2];
  int32_t sysErr = 0;
  ASSERT_EQ(PROC_SUCCESS, InitializePipe(fds, &sysErr));
  const int writer = dup(fds[1]);
  // Taken outside the lambda, so that the signals go to the thread that waits and not to the one
  // that sends them.
  const pthread_t waiter = pthread_self();
  std::atomic<bool> done{false};
  std::thread interrupter([&] {
    // The limit ends the signals even if each one restarted the whole wait. The wait would then
    // last 5 s and more, and the upper bound below would fail instead of the test hanging.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done && std::chrono::steady_clock::now() < until) {
      pthread_kill(waiter, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  const int32_t status = WaitForExecOutcome(fds, &sysErr);
  const auto waited = std::chrono::steady_clock::now() - start;
  done = true;
  // The sender must be gone before the old action returns, or a late SIGUSR1 could end the
  // process. The checks come after the clean-up for the same reason.
  interrupter.join();
  close(writer);
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(PROC_CREATE_TIMEOUT, status);
  EXPECT_EQ(ETIMEDOUT, sysErr);
  EXPECT_GE(waited, std::chrono::milliseconds(600));
  // Restarting the whole time-out after each of some 30 signals would take
  // far longer than 5 s.
  EXPECT_LT(waited, std::chrono::seconds(5));
}

// 99999 minutes in milliseconds do not fit in an int; the wait must still
// take the message that arrives.
TEST(WaitForExecOutcome, LongestTimeoutStillWaitsForTheMessage) {
  // The time-out is 5999940 s, or 5999940000 ms, against an int's maximum of 2147483647.
  setenv("__JNI_PROCESS_CREATE_TIMEOUT", "99999", 1);
  int32_t fds[2];
  int32_t sysErr = 0;
  ASSERT_EQ(PROC_SUCCESS, InitializePipe(fds, &sysErr));
  // The thread needs a write end of its own, because WaitForExecOutcome closes both descriptors in
  // fds.
  const int writer = dup(fds[1]);
  std::thread child([&] {
    // The delay lets the wait begin before the message is there, so that the huge time-out is
    // really used.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    WriteExecOutcome(writer, EPERM, PROC_INVALID_USERNAME);
    close(writer);
  });
  EXPECT_EQ(PROC_INVALID_USERNAME, WaitForExecOutcome(fds, &sysErr));
  EXPECT_EQ(EPERM, sysErr);
  child.join();
  unsetenv("__JNI_PROCESS_CREATE_TIMEOUT");
}

// --- Priority increment -------------------------------------------------------
}  // namespace
