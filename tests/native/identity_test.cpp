// Identity of the current process: the readers against real database
// entries, the lookup failures a test can provoke, and changes of user and
// group. Every case that changes credentials, limits or mounts runs in a
// forked child, which reports back over its standard output.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/unix_process_logger.h"
#include "forked_body.h"
#include "privilege.h"
#include "start/unix_process.h"
#include "supervise/identity.h"

namespace {

using Reader = int32_t (*)(char*, uint64_t, int32_t*);

// A child ended by its own alarm (SIGALRM, 14) has status 142 and one killed for overrunning the
// wall time (SIGKILL, 9) has 137. With -1 from a failed pipe or fork, out holds the reason.
struct ChildRun {
  int status;       // exit code, or 128 + the signal that ended the child
  std::string out;  // everything the child wrote to its standard output
};

// Runs body in a forked child under a 20 s alarm, bounded by wall time
// (RunForked). With trace set the child's trace (with entry and exit lines)
// goes to the same output as its report.
ChildRun InChild(const std::function<void()>& body, bool trace = false) {
  // The fork copies whatever stdout still has buffered. Left unflushed, the child would write it
  // into the pipe ahead of its own report, and comparisons of the whole output would fail.
  fflush(stdout);
  const spawn_test::ForkedRun run = spawn_test::RunForked(
      [&](int fd) {
        // From here on printf in the child goes to the pipe. This and the settings below touch
        // only the child's copy of the process, so nothing has to be restored for the next test.
        dup2(fd, 1);
        close(fd);
        if (trace) {
          setenv("__JNI_PROCESS_DEBUG", "", 1);
          setenv("__JNI_PROCESS_ENTRYEXIT", "", 1);
        } else {
          unsetenv("__JNI_PROCESS_DEBUG");
          __proc_entryexit_enabled = 0;
        }
        process_log_init_dbg(nullptr);
        // A body that gives up early just returns, and the child still exits with 0, so a test has
        // to judge the output and not only the status.
        body();
        // RunForked ends the child with _exit, which does not flush stdio, so a report still in
        // the buffer would be lost.
        fflush(stdout);
        return 0;
      },
      20);
  // The overran flag is not passed on. Such a run shows in the status and in the note RunForked
  // appends to out.
  return {run.status, run.out};
}

// Matches anywhere in the text, so callers put the newline or the "]: " before a message into part
// where the place in the line matters.
bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// One line of /proc/self/status (or another status file) without its label.
std::string StatusField(const char* label, const char* file = "/proc/self/status") {
  // The file is opened anew on each call, so the values are current. It also needs a free
  // descriptor.
  std::ifstream status(file);
  std::string line;
  // For the label Uid the kernel's line is "Uid:", a tab and four ids parted by tabs: real,
  // effective, saved and filesystem. Root's comes back as "0\t0\t0\t0".
  const std::string prefix = std::string(label) + ":\t";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  }
  // Reached when the file cannot be opened or has no such label.
  return "?";
}

// Reports, inside a child, the outcome of one reader.
void ReportRead(const char* what, Reader reader, uint64_t size = 1024) {
  // One byte more than the reader is told about. The terminator written there after the call keeps
  // printf inside the buffer even if the reader stored none, and it makes a size of 0 work too.
  std::vector<char> buffer(size + 1, 'X');
  int32_t sysErr = 0;
  const int32_t status = reader(buffer.data(), size, &sysErr);
  buffer[size] = '\0';
  // The buffer is shown only on success. After a failure the text is empty, which is what Outcome
  // gives when called without a text.
  printf("%s: status=%d sysErr=%d text=[%s]\n", what, status, sysErr, status == 0 ? buffer.data() : "");
}

// sysErr starts at 0, so a failure that sets no error number is reported as sysErr=0.
void ReportSet(const char* what, int32_t (*setter)(const char*, int32_t*), const char* name) {
  int32_t sysErr = 0;
  const int32_t status = setter(name, &sysErr);
  printf("%s %s: status=%d sysErr=%d\n", what, name, status, sysErr);
}

// The readers come first, so they report the ids from before the setters had a chance to change
// them.
void ReportAll(const char* user, const char* group) {
  ReportRead("user", unix_getUser);
  ReportRead("group", unix_getGroup);
  ReportRead("home", unix_getUserHomeDirectory);
  ReportSet("setUser", unix_setUser, user);
  ReportSet("setGroup", unix_setGroup, group);
}

// Builds the part of a ReportRead line after "what: ", so the two formats must change together.
// Outcome(3, 0) gives "status=3 sysErr=0 text=[]".
std::string Outcome(int32_t status, int32_t sysErr, const std::string& text = "") {
  return "status=" + std::to_string(status) + " sysErr=" + std::to_string(sysErr) + " text=[" + text + "]";
}

// ---------------------------------------------------------------------------
// Reading real entries

struct RealEntry {
  const char* user;         // whose ids become the child's real ids
  const char* effectiveAs;  // whose id becomes the child's effective id
};

class RealEntryTest : public ::testing::TestWithParam<RealEntry> {};

// The expected names are looked up in the parent, while it still has root's ids. The child then
// takes the ids and runs the readers.
TEST_P(RealEntryTest, ReadersReportTheRealUserAndGroup) {
  SKIP_UNLESS_ROOT("to take other users' ids");
  const RealEntry& c = GetParam();
  const passwd* real = getpwnam(c.user);
  ASSERT_NE(nullptr, real) << c.user;
  const uid_t uid = real->pw_uid;
  const gid_t gid = real->pw_gid;
  // Copied, because getpwnam returns static storage that the second getpwnam below may overwrite.
  // The same goes for the ids taken above.
  const std::string home = real->pw_dir;
  const group* realGroup = getgrgid(gid);
  ASSERT_NE(nullptr, realGroup);
  const std::string groupName = realGroup->gr_name;
  const passwd* effective = getpwnam(c.effectiveAs);
  ASSERT_NE(nullptr, effective);
  const uid_t euid = effective->pw_uid;
  const gid_t egid = effective->pw_gid;

  const ChildRun run = InChild([&] {
    // The group has to go first: once the effective user is no longer root, the process loses the
    // right to take another group. For {"root", "nobody"} the child ends up with real user 0 and
    // effective user 65534.
    if (setresgid(gid, egid, 0) != 0 || setresuid(uid, euid, 0) != 0) {
      printf("could not take the ids: %s\n", strerror(errno));
      return;
    }
    ReportRead("user", unix_getUser);
    ReportRead("group", unix_getGroup);
    ReportRead("home", unix_getUserHomeDirectory);
  });
  ASSERT_EQ(0, run.status) << run.out;
  // The whole output is compared, which works only because this child runs without the trace.
  EXPECT_EQ("user: " + Outcome(0, 0, c.user) + "\ngroup: " + Outcome(0, 0, groupName) +
                "\nhome: " + Outcome(0, 0, home) + "\n",
            run.out);
}

// In the last three entries a reader that used the effective id would be caught: {"daemon",
// "root"} expects daemon, not root.
INSTANTIATE_TEST_SUITE_P(Users, RealEntryTest,
                         ::testing::Values(RealEntry{"root", "root"}, RealEntry{"daemon", "daemon"},
                                           RealEntry{"nobody", "nobody"},
                                           // real and effective ids differ: the real ones count
                                           RealEntry{"root", "nobody"}, RealEntry{"daemon", "root"},
                                           RealEntry{"nobody", "daemon"}));

// The child keeps the parent's ids across the fork, so the parent can work out the expected lines
// from its own.
TEST(Identity, ReadersTraceEveryStep) {
  const ChildRun run = InChild(
      [] {
        ReportRead("user", unix_getUser);
        ReportRead("group", unix_getGroup);
        ReportRead("home", unix_getUserHomeDirectory);
      },
      true);
  const uid_t uid = getuid();
  const passwd* entry = getpwuid(uid);
  ASSERT_NE(nullptr, entry);
  const std::string id = std::to_string(uid);
  const std::string gid = std::to_string(getgid());
  const std::vector<std::string> lines = {
      "> entering: [unix_getUser()]\n",
      "Obtained UID: [" + id + "]\n",
      "Mapped UID: [" + id + "] to username: [" + entry->pw_name + "]\n",
      "< exiting: [unix_getUser()]\n",
      "> entering: [unix_getGroup()]\n",
      "Obtained GID: [" + gid + "]\n",
      "Mapped GID: [" + gid + "] to group: [" + getgrgid(getgid())->gr_name + "]\n",
      "< exiting: [unix_getGroup()]\n",
      "> entering: [unix_getUserHomeDirectory()]\n",
      "Obtained UID: [" + id + "]\n",
      "Mapped UID: [" + id + "] home directory to: [" + entry->pw_dir + "]\n",
      "< exiting: [unix_getUserHomeDirectory()]\n",
  };
  // Each search starts behind the previous match, which checks the order as well as the presence.
  // It also makes the second "Obtained UID" line a separate find, although its text equals the
  // first.
  size_t at = 0;
  for (const std::string& line : lines) {
    const size_t found = run.out.find("]: " + line, at);
    ASSERT_NE(std::string::npos, found) << "missing or out of order: " << line << run.out;
    at = found + line.size();
  }
}

TEST(Identity, ConcurrentReadersEachGetTheWholeName) {
  // Copied into a string before any thread starts, since getpwuid's result lies in storage shared
  // by the whole process.
  const std::string expected = getpwuid(getuid())->pw_name;
  std::vector<std::thread> threads;
  // One counter for each thread, so they can count without a lock. They are read only after the
  // joins.
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Has to hold the whole name with its terminator, as a cut name would be counted as wrong.
        char name[64];
        int32_t sysErr = 0;
        if (unix_getUser(name, sizeof name, &sysErr) != 0 || expected != name) ++wrong[t];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(std::vector<int>(8, 0), wrong);
}

// ---------------------------------------------------------------------------
// Result buffers

struct NullBufferCase {
  Reader reader;
  const char* name;
  // The readers' messages are not identical: the group's ends with a full stop, the other two do
  // not.
  const char* line;
};

class NullBufferTest : public ::testing::TestWithParam<NullBufferCase> {};

TEST_P(NullBufferTest, IsASystemErrorThatLeavesSysErrAlone) {
  const NullBufferCase& c = GetParam();
  const ChildRun run = InChild(
      [&] {
        int32_t sysErr = 77;
        printf("status=%d sysErr=%d\n", c.reader(nullptr, 1024, &sysErr), sysErr);
      },
      true);
  EXPECT_TRUE(Contains(run.out, "status=10 sysErr=77\n")) << run.out;
  EXPECT_TRUE(Contains(run.out, std::string("]: ") + c.line)) << run.out;
  // The early return still has to write the exit line, so entry and exit stay paired in the trace.
  EXPECT_TRUE(Contains(run.out, std::string("< exiting: [") + c.name + "]\n")) << run.out;
  // No id was fetched, so the buffer is checked before any other work.
  EXPECT_FALSE(Contains(run.out, "Obtained")) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Readers, NullBufferTest,
    ::testing::Values(
        NullBufferCase{unix_getUser, "unix_getUser()", "The buffer for name storage passed in was NULL\n"},
        NullBufferCase{unix_getGroup, "unix_getGroup()", "The buffer for name storage passed in was NULL.\n"},
        NullBufferCase{unix_getUserHomeDirectory, "unix_getUserHomeDirectory()",
                       "The buffer for name storage passed in was NULL\n"}));

// The test process's own entries, as the databases give them.
std::string OwnUser() { return getpwuid(getuid())->pw_name; }
// Returns a copy, as the entry itself is static storage that a later lookup may overwrite.
std::string OwnGroup() { return getgrgid(getgid())->gr_name; }
std::string OwnHome() { return getpwuid(getuid())->pw_dir; }

struct CutCase {
  Reader reader;
  uint64_t size;
  // A function and not a string, so that the lookup happens when the test runs and not when the
  // table of cases is built.
  std::string (*full)();  // the whole text; the buffer gets its first size - 1 bytes
};

class CutTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutTest, NameEndsWithinTheBuffer) {
  const CutCase& c = GetParam();
  // Four bytes of 'X' behind the given size show whether the reader writes too far.
  std::string buffer(c.size + 4, 'X');
  int32_t sysErr = 0;
  // A cut name counts as success. The caller gets no error that tells it the text is incomplete.
  ASSERT_EQ(PROC_SUCCESS, c.reader(buffer.data(), c.size, &sysErr));
  EXPECT_EQ(0, sysErr);
  // With a size of 0, size - 1 would wrap around to a huge number and the whole name would be
  // expected.
  if (c.size > 0) {
    EXPECT_EQ(c.full().substr(0, c.size - 1), buffer.c_str());
  }
  // Nothing beyond the given size is touched.
  EXPECT_EQ(std::string(4, 'X'), buffer.substr(c.size)) << c.size;
}

// For root, whose name has 4 characters, size 5 just fits, 4 gives "roo", 2 gives "r" and 1 gives
// the empty string. For the home "/root", 6 just fits and 4 gives "/ro".
INSTANTIATE_TEST_SUITE_P(
    Sizes, CutTest,
    ::testing::Values(CutCase{unix_getUser, 5, OwnUser}, CutCase{unix_getUser, 4, OwnUser},
                      CutCase{unix_getUser, 2, OwnUser}, CutCase{unix_getUser, 1, OwnUser},
                      // a buffer of no bytes is left alone
                      CutCase{unix_getUser, 0, OwnUser}, CutCase{unix_getGroup, 3, OwnGroup},
                      CutCase{unix_getUserHomeDirectory, 4, OwnHome},
                      CutCase{unix_getUserHomeDirectory, 6, OwnHome}));

// ---------------------------------------------------------------------------
// Lookup failures

TEST(LookupFailure, TableMapsEveryErrorNumber) {
  // Error numbers that can simply mean "no such entry" give the caller's own status, and lack of
  // memory or descriptors has a status each. The last row stands for the rest, which is a system
  // error.
  const std::vector<std::pair<int, int32_t>> userCases = {
      {0, PROC_INVALID_USERNAME},     {EPERM, PROC_INVALID_USERNAME},     {ENOENT, PROC_INVALID_USERNAME},
      {ESRCH, PROC_INVALID_USERNAME}, {EBADF, PROC_INVALID_USERNAME},     {ENOMEM, PROC_OUT_OF_MEMORY},
      {ERANGE, PROC_OUT_OF_MEMORY},   {EMFILE, PROC_OUT_OF_FILE_HANDLES}, {ENFILE, PROC_OUT_OF_FILE_HANDLES},
      {EIO, PROC_SYSTEM_ERR},         {EACCES, PROC_SYSTEM_ERR},          {EINTR, PROC_SYSTEM_ERR},
  };
  for (const auto& [error, status] : userCases) {
    EXPECT_EQ(status, unix_LookupFailureStatus(error, PROC_INVALID_USERNAME)) << error;
    // Only the "no such entry" status depends on the second argument: ENOENT becomes
    // PROC_INVALID_GROUP for a group, while ERANGE stays PROC_OUT_OF_MEMORY for both.
    const int32_t groupStatus = status == PROC_INVALID_USERNAME ? PROC_INVALID_GROUP : status;
    EXPECT_EQ(groupStatus, unix_LookupFailureStatus(error, PROC_INVALID_GROUP)) << error;
  }
}

TEST(LookupFailure, IdsWithoutAnEntryAreInvalidWithoutAnErrorNumber) {
  SKIP_UNLESS_ROOT("to take ids without an entry");
  const ChildRun run = InChild(
      [] {
        // 4242 has no entry in either database.
        if (setresgid(4242, 4242, 4242) != 0 || setresuid(4242, 4242, 4242) != 0) {
          printf("could not take the ids\n");
          return;
        }
        ReportRead("user", unix_getUser);
        ReportRead("group", unix_getGroup);
        ReportRead("home", unix_getUserHomeDirectory);
      },
      true);
  // A missing entry is no error to the C library: the lookup succeeds with no result. So sysErr
  // stays 0 and only the status (3 for a user, 2 for a group) tells of it.
  EXPECT_TRUE(Contains(run.out, "user: " + Outcome(3, 0))) << run.out;
  EXPECT_TRUE(Contains(run.out, "group: " + Outcome(2, 0))) << run.out;
  EXPECT_TRUE(Contains(run.out, "home: " + Outcome(3, 0))) << run.out;
  EXPECT_TRUE(
      Contains(run.out,
               "]: A failure was obtained while getting the current username as a utf8 string.  Return: "
               "[3].  ERRNO: [0].\n"))
      << run.out;
  EXPECT_TRUE(
      Contains(run.out,
               "]: A failure was obtained while getting the current groupname as a utf8 string.  Return: "
               "[2].  ERRNO: [0].\n"))
      << run.out;
  EXPECT_TRUE(Contains(run.out,
                       "]: A failure was obtained while getting the current user home directory as a utf8 "
                       "string.  Return: [3].  ERRNO: [0].\n"))
      << run.out;
}

TEST(LookupFailure, FullDescriptorTableIsOutOfFileHandles) {
  const ChildRun run = InChild([] {
    // The databases are configured once per process; a server has long
    // done so (the JVM at start) when its descriptors run out.
    getpwuid(0);
    // Lowering the limit keeps the loop below short. Descriptors already open stay open, but no
    // new one can be numbered 32 or higher.
    const rlimit small{32, 32};
    if (setrlimit(RLIMIT_NOFILE, &small) != 0) return;
    std::vector<int> taken;
    // Each dup takes the lowest free number until none is left, so the database files cannot be
    // opened in the lookups that follow.
    for (int fd = dup(0); fd >= 0; fd = dup(0)) taken.push_back(fd);
    ReportAll("daemon", "daemon");
    // StatusField opens a file itself, so the descriptors must be free again before the ids are
    // read.
    for (int fd : taken) close(fd);
    printf("ids: %s / %s\n", StatusField("Uid").c_str(), StatusField("Gid").c_str());
  });
  const std::string full = Outcome(PROC_OUT_OF_FILE_HANDLES, EMFILE);
  EXPECT_TRUE(Contains(run.out, "user: " + full)) << run.out;
  EXPECT_TRUE(Contains(run.out, "group: " + full)) << run.out;
  EXPECT_TRUE(Contains(run.out, "home: " + full)) << run.out;
  // The setters fail in the lookup, before they try to change anything, so this test needs no
  // root. 24 is EMFILE on Linux.
  EXPECT_TRUE(Contains(run.out, "setUser daemon: status=12 sysErr=24\n")) << run.out;
  EXPECT_TRUE(Contains(run.out, "setGroup daemon: status=12 sysErr=24\n")) << run.out;
  // Read in the parent, whose ids the child inherited. Equal values show that the failed setters
  // left the child's ids alone.
  const std::string uid = StatusField("Uid");
  const std::string gid = StatusField("Gid");
  EXPECT_TRUE(Contains(run.out, "ids: " + uid + " / " + gid + "\n")) << run.out;
}

// A private /etc for one child: a directory of the test's own, bind-mounted
// over /etc in a mount namespace of the child's own. The real /etc and every
// other process never see it.
class PrivateEtcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_ROOT("a private /etc in a mount namespace");
    // A writable array, since mkdtemp replaces the six X's in place.
    char pattern[] = "/tmp/tolvane-etc-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    dir_ = pattern;
    // Only the files database: the answer must not depend on other modules.
    Write("nsswitch.conf", "passwd: files\ngroup: files\n");
  }
  void TearDown() override {
    // dir_ is empty if SetUp ended before the directory was made. The bind mount existed only in
    // the child's namespace, so the parent removes a plain directory here.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void Write(const char* name, const std::string& content) {
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before the mode is set and before a child is forked.
    std::ofstream(dir_ + "/" + name) << content;
    // Sets the mode whatever the umask is.
    chmod((dir_ + "/" + name).c_str(), 0644);
  }
  void MakeDirectory(const char* name) { mkdir((dir_ + "/" + name).c_str(), 0755); }

  // In the child: switches to the private /etc, or prints why it cannot.
  bool Enter() const {
    // The namespace goes away with the child, so nothing has to be unmounted. It must be the
    // child's own before the first mount below.
    if (unshare(CLONE_NEWNS) != 0) {
      if (geteuid() != 0) {
        printf("SKIP needs root: a private /etc in a mount namespace\n");
      } else {
        printf("SKIP no mount namespace: %s\n", strerror(errno));
      }
      return false;
    }
    // A new namespace may still share mount events with the one it was copied from. Making the
    // whole tree private first keeps the bind over /etc from spreading to the rest of the system.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(dir_.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0) {
      printf("SKIP no private mount: %s\n", strerror(errno));
      return false;
    }
    return true;
  }

  // The test has to write its database files before this call. If Enter fails, body does not run
  // and the output starts with "SKIP ", which SKIP_IF_NO_NAMESPACE looks for.
  ChildRun Run(const std::function<void()>& body, bool trace = false) const {
    return InChild(
        [&] {
          if (Enter()) body();
        },
        trace);
  }

  std::string dir_;
};

// A macro, because GTEST_SKIP has to return from the test itself. Use it before the first
// expectation on the output. substr(5) drops "SKIP " and leaves the reason.
#define SKIP_IF_NO_NAMESPACE(run) \
  if ((run).out.rfind("SKIP ", 0) == 0) GTEST_SKIP() << (run).out.substr(5)

TEST_F(PrivateEtcTest, EntryLargerThanTheLookupBufferIsOutOfMemory) {
  // Together with the next test, which uses 8000, this brackets the lookup buffer: an entry with
  // 8000 bytes of filling must fit and one with 9000 must not.
  const std::string huge(9000, 'g');
  Write("passwd", "root:x:0:0:" + huge + ":/root:/bin/bash\n");
  Write("group", "root:x:0:" + huge + "\n");
  const ChildRun run = Run([] { ReportAll("root", "root"); });
  SKIP_IF_NO_NAMESPACE(run);
  const std::string tooLarge = Outcome(PROC_OUT_OF_MEMORY, ERANGE);
  EXPECT_TRUE(Contains(run.out, "user: " + tooLarge)) << run.out;
  EXPECT_TRUE(Contains(run.out, "group: " + tooLarge)) << run.out;
  EXPECT_TRUE(Contains(run.out, "home: " + tooLarge)) << run.out;
  // 34 is ERANGE, the C library's answer when the caller's buffer is too small for the entry. The
  // setters report it just as the readers do.
  EXPECT_TRUE(Contains(run.out, "setUser root: status=13 sysErr=34\n")) << run.out;
  EXPECT_TRUE(Contains(run.out, "setGroup root: status=13 sysErr=34\n")) << run.out;
}

TEST_F(PrivateEtcTest, LargeEntryThatFitsTheLookupBufferIsFound) {
  // Far more than the few hundred bytes a sized-to-sysconf buffer would hold.
  Write("passwd", "root:x:0:0:" + std::string(8000, 'g') + ":/root:/bin/sh\n");
  // The filling is one long member name, as a group entry has no comment field to pad.
  Write("group", "root:x:0:" + std::string(8000, 'm') + "\n");
  const ChildRun run = Run([] {
    ReportRead("user", unix_getUser);
    ReportRead("group", unix_getGroup);
  });
  SKIP_IF_NO_NAMESPACE(run);
  EXPECT_EQ("user: " + Outcome(0, 0, "root") + "\ngroup: " + Outcome(0, 0, "root") + "\n", run.out);
}

TEST_F(PrivateEtcTest, EmptyHomeFieldIsReturnedAsTheEmptyString) {
  // The files database turns an empty (or missing) home field into an empty
  // string, never into no string at all, so this is what a caller sees.
  Write("passwd", "root:x:0:0:root::/bin/sh\n");
  Write("group", "root:x:0:\n");
  const ChildRun run = Run([] { ReportRead("home", unix_getUserHomeDirectory); }, true);
  SKIP_IF_NO_NAMESPACE(run);
  // An empty text alone would not tell success from failure, since ReportRead prints one for both.
  // The status of 0 does.
  EXPECT_TRUE(Contains(run.out, "home: " + Outcome(0, 0, ""))) << run.out;
  EXPECT_TRUE(Contains(run.out, "]: Mapped UID: [0] home directory to: []\n")) << run.out;
}

TEST_F(PrivateEtcTest, UnreadableDatabaseIsASystemError) {
  // A database that exists but cannot be read (a directory in place of the
  // file) gives an error number outside the table.
  MakeDirectory("passwd");
  MakeDirectory("group");
  const ChildRun run = Run([] { ReportAll("root", "root"); }, true);
  SKIP_IF_NO_NAMESPACE(run);
  // A directory can be opened for reading, but the read fails with EISDIR (21 on Linux). That
  // number is not in the mapping, so it ends as a system error, like EIO.
  const std::string unreadable = Outcome(PROC_SYSTEM_ERR, EISDIR);
  EXPECT_TRUE(Contains(run.out, "user: " + unreadable)) << run.out;
  EXPECT_TRUE(Contains(run.out, "group: " + unreadable)) << run.out;
  EXPECT_TRUE(Contains(run.out, "home: " + unreadable)) << run.out;
  EXPECT_TRUE(Contains(run.out, "setUser root: status=10 sysErr=21\n")) << run.out;
  EXPECT_TRUE(Contains(run.out, "setGroup root: status=10 sysErr=21\n")) << run.out;
  EXPECT_TRUE(
      Contains(run.out,
               "]: A failure occured while obtaining the passwd structure for username [root].  Return: "
               "[10].  ERRNO: [21].\n"))
      << run.out;
  EXPECT_TRUE(Contains(run.out,
                       "]: A failure occured while obtaining the group structure for groupname [root].  "
                       "Return: [10].  ERRNO: [21].\n"))
      << run.out;
}

// ---------------------------------------------------------------------------
// Changing user and group

TEST(ChangeIdentity, RootSetsGroupThenUserAndThenCannotChangeTheGroup) {
  SKIP_UNLESS_ROOT("to change the process's user and group");
  const ChildRun run = InChild(
      [] {
        // A known start with two groups, 0 and 4, so that the list seen after setUser shows
        // whether they were replaced.
        const gid_t rootGroups[] = {0, 4};
        setgroups(2, rootGroups);
        // The group is changed while the process is still root. After setUser it is too late, as
        // the last setGroup shows.
        ReportSet("setGroup", unix_setGroup, "daemon");
        printf("after group: %s / %s\n", StatusField("Uid").c_str(), StatusField("Gid").c_str());
        ReportSet("setUser", unix_setUser, "daemon");
        printf("after user: %s / %s / [%s]\n", StatusField("Uid").c_str(), StatusField("Gid").c_str(),
               StatusField("Groups").c_str());
        ReportSet("setGroup", unix_setGroup, "nogroup");
        printf("after refusal: %s / %s\n", StatusField("Uid").c_str(), StatusField("Gid").c_str());
      },
      true);
  EXPECT_TRUE(Contains(run.out, "setGroup daemon: status=0 sysErr=0\n")) << run.out;
  // All four ids have changed, the saved one included, so the process cannot switch back to its
  // old group.
  EXPECT_TRUE(Contains(run.out, "after group: 0\t0\t0\t0 / 1\t1\t1\t1\n")) << run.out;
  EXPECT_TRUE(Contains(run.out, "setUser daemon: status=0 sysErr=0\n")) << run.out;
  // The user's change leaves the group alone, and root's supplementary groups
  // give way to the user's own: a former root process keeps no root group.
  EXPECT_TRUE(Contains(run.out, "after user: 1\t1\t1\t1 / 1\t1\t1\t1 / [1 ]\n")) << run.out;
  // 1 is EPERM: the lookup of nogroup succeeded and the change itself was refused.
  EXPECT_TRUE(Contains(run.out, "setGroup nogroup: status=14 sysErr=1\n")) << run.out;
  EXPECT_TRUE(Contains(run.out, "after refusal: 1\t1\t1\t1 / 1\t1\t1\t1\n")) << run.out;
  for (const char* line :
       {"]: Attempting to set process to group: [daemon]\n", "]: Obtained group: [daemon] UID: [1]\n",
        "]: Attempting to set process to user: [daemon]\n", "]: Obtained user: [daemon] UID: [1]\n",
        "]: Failed to set process to group: [nogroup] which has GID: [65534].  ERRNO: [1]\n",
        "< exiting: [unix_setGroup()]\n", "< exiting: [unix_setUser()]\n"}) {
    EXPECT_TRUE(Contains(run.out, line)) << line << run.out;
  }
}

TEST(ChangeIdentity, UnprivilegedProcessCannotBecomeAnotherUser) {
  SKIP_UNLESS_ROOT("to become nobody first");
  const ChildRun run = InChild(
      [] {
        // All three ids are given up, the saved ones too, so no root id is left to return to. The
        // group goes first, while the process may still change it.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
          printf("could not become nobody\n");
          return;
        }
        ReportSet("setUser", unix_setUser, "daemon");
        ReportSet("setGroup", unix_setGroup, "daemon");
        // Read before the two calls that are meant to succeed, so it shows the effect of the
        // refused ones alone.
        printf("ids: %s / %s\n", StatusField("Uid").c_str(), StatusField("Gid").c_str());
        // Its own ids it may keep setting.
        ReportSet("setUser", unix_setUser, "nobody");
        ReportSet("setGroup", unix_setGroup, "nogroup");
      },
      true);
  EXPECT_TRUE(Contains(run.out, "setUser daemon: status=14 sysErr=1\n")) << run.out;
  EXPECT_TRUE(Contains(run.out, "setGroup daemon: status=14 sysErr=1\n")) << run.out;
  EXPECT_TRUE(Contains(run.out, "ids: 65534\t65534\t65534\t65534 / 65534\t65534\t65534\t65534\n")) << run.out;
  EXPECT_TRUE(
      Contains(run.out, "]: Failed to set process to user: [daemon] which has UID: [1].  ERRNO: [1]\n"))
      << run.out;
  EXPECT_TRUE(Contains(run.out, "setUser nobody: status=0 sysErr=0\n")) << run.out;
  EXPECT_TRUE(Contains(run.out, "setGroup nogroup: status=0 sysErr=0\n")) << run.out;
}

// The lookup fails before any change is tried, so this runs without root.
TEST(ChangeIdentity, UnknownNamesAreInvalidAndChangeNothing) {
  const ChildRun run = InChild(
      [] {
        ReportSet("setUser", unix_setUser, "no-such-user-tolvane");
        ReportSet("setGroup", unix_setGroup, "no-such-group-tolvane");
        printf("ids: %s / %s\n", StatusField("Uid").c_str(), StatusField("Gid").c_str());
      },
      true);
  EXPECT_TRUE(Contains(run.out, "setUser no-such-user-tolvane: status=3 sysErr=0\n")) << run.out;
  EXPECT_TRUE(Contains(run.out, "setGroup no-such-group-tolvane: status=2 sysErr=0\n")) << run.out;
  // The parent's own ids are what the child started with.
  EXPECT_TRUE(Contains(run.out, "ids: " + StatusField("Uid") + " / " + StatusField("Gid") + "\n")) << run.out;
  EXPECT_TRUE(Contains(run.out,
                       "]: A failure occured while obtaining the passwd structure for username "
                       "[no-such-user-tolvane].  Return: [3].  ERRNO: [0].\n"))
      << run.out;
  EXPECT_TRUE(Contains(run.out,
                       "]: A failure occured while obtaining the group structure for groupname "
                       "[no-such-group-tolvane].  Return: [2].  ERRNO: [0].\n"))
      << run.out;
}

// In the Linux kernel ids belong to each thread, and the bare system call changes only the
// caller's. The C library's functions carry the change to the other threads, and this test fails
// if they are bypassed.
TEST(ChangeIdentity, ChangeHoldsForEveryThreadOfTheProcess) {
  SKIP_UNLESS_ROOT("to change the process's user");
  const ChildRun run = InChild([] {
    // Another thread that exists before the change and reads its own ids after.
    int ready[2];
    int go[2];
    if (pipe(ready) != 0 || pipe(go) != 0) return;
    std::string seen;
    // The thread reports on ready that it runs, then waits on go. This way it surely exists before
    // the ids change and reads its own only afterwards.
    std::thread other([&] {
      char c = 0;
      if (write(ready[1], "r", 1) != 1 || read(go[0], &c, 1) != 1) return;
      // /proc/self would show the main thread's ids, which say nothing about this one.
      seen = StatusField("Uid", "/proc/thread-self/status") + " / " +
             StatusField("Gid", "/proc/thread-self/status");
    });
    char c = 0;
    if (read(ready[0], &c, 1) != 1) return;
    ReportSet("setGroup", unix_setGroup, "daemon");
    ReportSet("setUser", unix_setUser, "daemon");
    if (write(go[1], "g", 1) != 1) return;
    // The join also makes it correct to read seen here without a lock.
    other.join();
    printf("other thread: %s\n", seen.c_str());
  });
  EXPECT_TRUE(Contains(run.out, "other thread: 1\t1\t1\t1 / 1\t1\t1\t1\n")) << run.out;
}

}  // namespace
