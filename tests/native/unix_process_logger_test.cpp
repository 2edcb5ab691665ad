// The trace's standard-output sink, its switches and its bounds.
#include "base/unix_process_logger.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "base/linux_getpid.h"

namespace {

// Each test starts from the state of a library that no JVM loaded.
class TraceTest : public ::testing::Test {
 protected:
  // Resets the globals by hand as well as the variables, because process_log_init_dbg does not
  // clear an entry/exit flag that is already set; one test would otherwise switch on the trace of
  // the next.
  void SetUp() override {
    unsetenv("__JNI_PROCESS_DEBUG");
    unsetenv("__JNI_PROCESS_ENTRYEXIT");
    __proc_dbg_enabled = 0;
    __proc_entryexit_enabled = 0;
    __proc_dbg_pid = 0;
    __jvm = nullptr;
  }
  void TearDown() override { SetUp(); }

  // Takes a plain function pointer, so only lambdas without captures can be passed; a test that
  // needs a local variable captures standard output itself.
  static std::string Capture(void (*body)()) {
    testing::internal::CaptureStdout();
    body();
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(TraceTest, NothingIsWrittenBeforeInitialisation) {
  EXPECT_EQ("", Capture([] {
              process_log("hidden %d\n", 1);
              process_log_entry("X()");
            }));
}

TEST_F(TraceTest, StandardOutputLineHasThePrefixFormat) {
  setenv("__JNI_PROCESS_DEBUG", "1", 1);
  process_log_init_dbg(nullptr);
  const std::string out = Capture([] { process_log("value [%d]\n", 42); });
  // regex_match has to cover the whole output, so a second line or stray text around the message
  // fails the test too.
  const std::regex line("Time: \\[0x[0-9a-f]+\\], Process: \\[" + std::to_string(linux_getpid()) +
                        "\\], Thread: \\[0x[0-9a-f]+\\]: value \\[42\\]\n");
  EXPECT_TRUE(std::regex_match(out, line)) << out;
}

struct SwitchCase {
  const char* debug;      // value of __JNI_PROCESS_DEBUG, null for unset
  const char* entryExit;  // value of __JNI_PROCESS_ENTRYEXIT, null for unset
  bool lineWritten;
  bool entryWritten;
};

class TraceSwitchTest : public TraceTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(TraceSwitchTest, PresenceOfTheVariablesDecides) {
  const SwitchCase& c = GetParam();
  // A null leaves the variable unset, which SetUp has already seen to; an empty string sets it,
  // and that counts as on.
  if (c.debug != nullptr) setenv("__JNI_PROCESS_DEBUG", c.debug, 1);
  if (c.entryExit != nullptr) setenv("__JNI_PROCESS_ENTRYEXIT", c.entryExit, 1);
  process_log_init_dbg(nullptr);
  const std::string out = Capture([] {
    process_log_entry("Op()");
    process_log("body\n");
    process_log_exit("Op()");
  });
  EXPECT_EQ(c.lineWritten, out.find("body\n") != std::string::npos) << out;
  EXPECT_EQ(c.entryWritten, out.find("> entering: [Op()]\n") != std::string::npos) << out;
  EXPECT_EQ(c.entryWritten, out.find("< exiting: [Op()]\n") != std::string::npos) << out;
}

// Values play no part: both "" and "0" switch the lines on.
INSTANTIATE_TEST_SUITE_P(Switches, TraceSwitchTest,
                         ::testing::Values(SwitchCase{nullptr, nullptr, false, false},
                                           SwitchCase{"", nullptr, true, false},
                                           SwitchCase{"0", nullptr, true, false},
                                           SwitchCase{"1", "", true, true},
                                           // entry/exit lines still need the debug switch
                                           SwitchCase{nullptr, "1", false, false}));

// The second initialisation finds the variable gone and still leaves the flag at 1.
TEST_F(TraceTest, EntryExitFlagIsNeverCleared) {
  setenv("__JNI_PROCESS_ENTRYEXIT", "", 1);
  process_log_init_dbg(nullptr);
  unsetenv("__JNI_PROCESS_ENTRYEXIT");
  process_log_init_dbg(nullptr);
  EXPECT_EQ(1, process_log_is_entryexit_enabled());
}

TEST_F(TraceTest, MessageIsBoundedTo1947Characters) {
  setenv("__JNI_PROCESS_DEBUG", "", 1);
  process_log_init_dbg(nullptr);
  for (const auto& [length, kept] : {std::pair{1946, 1946}, {1947, 1947}, {1948, 1947}, {5000, 1947}}) {
    const std::string text(length, 'x');
    testing::internal::CaptureStdout();
    process_log("%s", text.c_str());
    const std::string out = testing::internal::GetCapturedStdout();
    // The first "]: " closes the prefix, since the time and process brackets are followed by a
    // comma; adding 3 skips to the message.
    const auto body = out.substr(out.find("]: ") + 3);
    EXPECT_EQ(static_cast<size_t>(kept), body.size()) << "length " << length;
  }
}

TEST_F(TraceTest, NullFormatAndNullNameWriteNothing) {
  setenv("__JNI_PROCESS_DEBUG", "", 1);
  setenv("__JNI_PROCESS_ENTRYEXIT", "", 1);
  process_log_init_dbg(nullptr);
  EXPECT_EQ("", Capture([] {
              process_log(nullptr);
              process_log_entry(nullptr);
              process_log_exit(nullptr);
            }));
}

// With parent 100 and child 101, the child's line reads "Process: [100]" in the prefix but "child
// 101" in the message.
TEST_F(TraceTest, ForkedChildKeepsTheParentsIdInItsPrefix) {
  setenv("__JNI_PROCESS_DEBUG", "", 1);
  process_log_init_dbg(nullptr);
  const int parent = linux_getpid();
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  const pid_t child = fork();
  if (child == 0) {
    // Sends the child's standard output into the pipe, where the parent can read it.
    dup2(fds[1], 1);
    process_log_init_dbg(nullptr);  // as process creation does, before the pid reset
    linux_reset_pid();
    process_log("child %d\n", linux_getpid());
    // Leaves without running the exit handlers inherited from the test program; _exit flushes no
    // stdio buffer, so the line must have been written out by now.
    _exit(0);
  }
  // Without this the parent would hold a write end itself, and the read below would block forever
  // if the child died silently.
  close(fds[1]);
  // Zero-filled and read one byte short of its size, so the text stays terminated.
  char buf[512] = {};
  ASSERT_GT(read(fds[0], buf, sizeof buf - 1), 0);
  close(fds[0]);
  waitpid(child, nullptr, 0);
  const std::string out(buf);
  EXPECT_NE(std::string::npos, out.find("Process: [" + std::to_string(parent) + "]")) << out;
  EXPECT_NE(std::string::npos, out.find("child " + std::to_string(child) + "\n")) << out;
}

}  // namespace
