// /proc/<pid>/stat: the one parser behind reaper_stat and unix_ReadProcState,
// against texts of the kernel's shape and against live processes whose
// command names hold what trips a parser that looks for the first ')'.
#include "supervise/proc_stat.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "start/unix_process.h"
#include "supervise/reaper.h"

namespace {

// Fields 4 to 21 of a stat line, then field 22 (the start time) and more.
const std::string kMiddle = " 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18";
const std::string kTail = " 424242 99 100";

struct TextCase {
  const char* name;
  std::string text;
  bool parsed;
  char state;
  int64_t startTicks;
};

class ProcStatText : public ::testing::TestWithParam<TextCase> {};

TEST_P(ProcStatText, FieldsCountFromTheLastParenthesis) {
  const TextCase& c = GetParam();
  ProcStat stat;
  ASSERT_EQ(c.parsed, ParseProcStat(c.text, &stat)) << c.text;
  if (!c.parsed) return;
  EXPECT_EQ(c.state, stat.state);
  EXPECT_EQ(c.startTicks, stat.startTicks);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ProcStatText,
    ::testing::Values(
        TextCase{"Plain", "17 (sleep) S" + kMiddle + kTail + "\n", true, 'S', 424242},
        TextCase{"BlanksAndParentheses", "17 (a) R (b) c) Z" + kMiddle + kTail, true, 'Z', 424242},
        TextCase{"ParenthesisAndStateInTheName", "17 (x) S 1 2) D" + kMiddle + kTail, true, 'D', 424242},
        // A kernel thread's full name, longer than a process's 15 bytes.
        TextCase{"LongKernelThreadName",
                 "9 (kworker/u16:3-events_unbound_with_a_long_name_of_63_bytes__) I" + kMiddle + kTail, true,
                 'I', 424242},
        TextCase{"EmptyName", "17 () S" + kMiddle + kTail, true, 'S', 424242},
        // The state is there, the start time not: the state still counts.
        TextCase{"CutBeforeTheStartTime", "17 (sleep) S 1 2 3", true, 'S', -1},
        TextCase{"NoParenthesis", "17 sleep S 1 2", false, 0, 0},
        TextCase{"NothingAfterTheName", "17 (sleep)", false, 0, 0},
        TextCase{"NoBlankAfterTheName", "17 (sleep)S 1", false, 0, 0},
        TextCase{"BlankButNoState", "17 (sleep) ", false, 0, 0}, TextCase{"Empty", "", false, 0, 0}),
    [](const auto& row) { return row.param.name; });

// A child named `name` (prctl), stopped in pause() until killed.
pid_t NamedChild(const char* name) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_NAME, name);
    const char one = 1;
    [[maybe_unused]] const ssize_t w = write(ready[1], &one, 1);
    for (;;) pause();
  }
  close(ready[1]);
  char got = 0;
  [[maybe_unused]] const ssize_t r = read(ready[0], &got, 1);
  close(ready[0]);
  return child;
}

TEST(ProcStatLive, ANameWithBlanksAndParenthesesIsReadRight) {
  for (const char* name : {"a) b (c) d", ") S 1 2 3", "fifteen bytes!)"}) {
    const pid_t child = NamedChild(name);
    ASSERT_GT(child, 0);
    // Stopped, so that its state cannot change between the readers: on its
    // way into pause() it may read R to one and S to the next.
    ASSERT_EQ(0, kill(child, SIGSTOP));
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, WUNTRACED));
    ASSERT_TRUE(WIFSTOPPED(status));
    ProcStat stat;
    ASSERT_EQ(0, ReadProcStat(child, &stat)) << name;
    EXPECT_TRUE(stat.state == 'T' || stat.state == 't') << name << ": " << stat.state;
    EXPECT_GT(stat.startTicks, 0) << name;
    EXPECT_LE(stat.startTicks, reaper_boot_ticks()) << name;
    char state = 0;
    int64_t ticks = 0;
    EXPECT_EQ(0, reaper_stat(child, &state, &ticks)) << name;
    EXPECT_EQ(stat.startTicks, ticks) << name;
    EXPECT_EQ(state, unix_ReadProcState(child)) << name;
    kill(child, SIGKILL);
    ASSERT_EQ(child, waitpid(child, nullptr, 0));
  }
}

TEST(ProcStatLive, NoSuchProcess) {
  ProcStat stat;
  EXPECT_EQ(-EINVAL, ReadProcStat(0, &stat));
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_EQ(child, waitpid(child, nullptr, 0));
  // Collected: its id names nobody (for the moment it takes to look).
  EXPECT_EQ(-ESRCH, ReadProcStat(child, &stat));
  EXPECT_EQ(0, unix_ReadProcState(child));
}

}  // namespace
