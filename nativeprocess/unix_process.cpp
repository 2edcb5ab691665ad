// The process core of libnativeprocess.
#include "unix_process.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "process_helper.h"
#include "unix_process_logger.h"
#include "unix_process_strutil.h"

ProcessRecord* unix_AllocateProcessRecord(void) {
  auto* record = static_cast<ProcessRecord*>(calloc(1, sizeof(ProcessRecord)));
  if (record == nullptr) return nullptr;
  pthread_mutex_init(&record->stateLock, nullptr);
  pthread_mutex_init(&record->waiterLock, nullptr);
  return record;
}

// ---------------------------------------------------------------------------
// Supervision, signals and release
//
// A child of this process is watched through waitpid, which yields its exit
// status once. Any other process (adopted by id, the current process, or a
// child whose status was collected elsewhere) can only be probed with the null
// signal; its exit code is never learned. stateLock is taken for one short
// read or update at a time and never across waitpid, kill or sleep.

namespace {

constexpr int32_t kSleepInterval = 2;  // seconds between the polls of a wait

struct LockGuard {
  pthread_mutex_t* mutex;
  explicit LockGuard(pthread_mutex_t* m) : mutex(m) { pthread_mutex_lock(mutex); }
  ~LockGuard() { pthread_mutex_unlock(mutex); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
};

struct FdGuard {
  int fd;
  explicit FdGuard(int f) : fd(f) {}
  ~FdGuard() {
    if (fd >= 0) close(fd);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
};

int32_t ReadState(ProcessRecord* record) {
  LockGuard lock(&record->stateLock);
  return record->state;
}

// Decodes a collected wait status into the record (stateLock held). False
// when the status shows neither an exit nor a signal (stopped, continued).
bool RecordEnd(ProcessRecord* record, int status) {
  if (WIFEXITED(status)) {
    record->exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    record->exitCode = WTERMSIG(status);
  } else {
    return false;
  }
  record->state = 0;
  return true;
}

// kill(), repeated while a signal interrupts it: 0 when the call succeeded,
// else the errno of the last call.
int SendSignal(pid_t pid, int signal) {
  int result = 0;
  int err = 0;
  do {
    errno = 0;
    result = kill(pid, signal);
    err = errno;
  } while (result == -1 && err == EINTR);
  return result == 0 ? 0 : err;
}

// A signal failed for another reason than the process being gone: that
// matters only while the process still runs. When the ping cannot tell
// either (another user's process refuses the null signal just as it refused
// this one), nothing was signalled, and that is reported, not hidden.
int32_t ConfirmRefusedSignal(ProcessRecord* record, int signalErr, int32_t* sysErr) {
  process_log("Signal to process (PID): [%s] failed.  Errno: [%d].  Checking whether it still runs.\n",
              record->pid, signalErr);
  if (unix_PingProcess(record, sysErr) != PROC_SUCCESS) {
    process_log("Process (PID): [%s] could not be checked either.  Reporting the signal's errno: [%d]\n",
                record->pid, signalErr);
    *sysErr = signalErr;
    return PROC_SYSTEM_ERR;
  }
  if (ReadState(record) != 0) {
    *sysErr = signalErr;
    return PROC_SYSTEM_ERR;
  }
  return PROC_SUCCESS;
}

// Terminate and thread-dump request: the signal, then the check of a refusal.
int32_t SignalUnlessEnded(ProcessRecord* record, int signal, int32_t* sysErr) {
  const int err = SendSignal(atoi(record->pid), signal);
  const int32_t result =
      (err == 0 || err == ESRCH) ? PROC_SUCCESS : ConfirmRefusedSignal(record, err, sysErr);
  if (result == PROC_SUCCESS) *sysErr = 0;
  return result;
}

}  // namespace

char unix_ReadProcState(int32_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  FdGuard file(open(path, O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) return 0;
  // "pid (comm) S ...": comm may hold blanks and parentheses, so the state
  // follows the last ')'. comm is at most 16 bytes, well inside the buffer.
  char text[256];
  ssize_t length = 0;
  do {
    length = read(file.fd, text, sizeof text - 1);
  } while (length == -1 && errno == EINTR);
  if (length <= 0) return 0;
  text[length] = '\0';
  const char* paren = strrchr(text, ')');
  if (paren == nullptr || paren[1] != ' ' || paren[2] == '\0') return 0;
  return paren[2];
}

int32_t unix_PingProcess(ProcessRecord* record, int32_t* sysErr) {
  const pid_t pid = atoi(record->pid);
  TraceScope trace("unix_PingProcess()");

  int status = 0;
  pid_t waited = 0;
  int err = 0;
  do {
    process_log("In ping, checking process: [%d]\n", pid);
    errno = 0;
    waited = waitpid(pid, &status, WNOHANG);
    err = errno;
  } while (waited == -1 && err == EINTR);
  *sysErr = err;
  if (err == 0 && waited == -1) process_log("Screwball case on Linux.  No error, yet waitpid returned -1\n");

  if (waited == pid) {
    LockGuard lock(&record->stateLock);
    if (!RecordEnd(record, status)) record->state = 1;
    *sysErr = 0;
    return PROC_SUCCESS;
  }
  // waited 0: our child, still running. ECHILD (or the odd -1 without an
  // errno): not our child, or its status was collected already.
  const bool notOurChild = err == ECHILD || (waited == -1 && err == 0);
  if (waited != 0 && !notOurChild) {
    process_log(
        "Exiting unix_PingProcess with PROC_SYSTEM_ERR with no conditions met.  Errno: [%d].  waitResult: "
        "[%d]\n",
        *sysErr, waited);
    return PROC_SYSTEM_ERR;
  }

  int probe = 0;
  int probeErr = 0;
  do {
    errno = 0;
    probe = kill(pid, 0);
    probeErr = errno;
  } while (probe == -1 && probeErr == EINTR);
  process_log("In Ping NOEXIT Handler.  Kill [with sig 0] returned: [%d].  Errno: [%d]\n", probe, probeErr);
  if (probe != 0 && probeErr != ESRCH) {
    *sysErr = probeErr;
    process_log("Exiting unix_PingProcess with PROC_SYSTEM_ERR.  Errno: [%d].  waitResult: [%d]\n", probeErr,
                waited);
    return PROC_SYSTEM_ERR;
  }

  bool exists = probe == 0;
  if (exists && notOurChild) {
    // The null signal reaches a zombie too. A process that has ended but whose
    // parent has not collected it (an orphan under an init that does not
    // reap) would otherwise run forever in our eyes.
    const char procState = unix_ReadProcState(pid);
    if (procState == 'Z' || procState == 'X') {
      process_log("Process (PID): [%d] has ended but was not collected by its parent (state [%c]).\n", pid,
                  procState);
      exists = false;
    }
  }
  // Never block on the lock: a busy lock means another thread is updating
  // the record right now, and this finding is simply dropped.
  if (pthread_mutex_trylock(&record->stateLock) == 0) {
    record->state = exists ? 1 : 0;
    pthread_mutex_unlock(&record->stateLock);
  }
  *sysErr = 0;
  process_log("Exiting unix_PingProcess with PROC_SUCCESS\n");
  return PROC_SUCCESS;
}

int32_t unix_WaitForProcessTermination(ProcessRecord* record, int32_t* sysErr) {
  TraceScope trace("unix_WaitForTermination()");
  const pid_t pid = atoi(record->pid);
  process_log("In wait for termination, check process (PID):  [%d]\n", pid);

  int status = 0;
  pid_t waited = 0;
  int err = 0;
  do {
    errno = 0;
    waited = waitpid(pid, &status, 0);
    err = errno;
    process_log(
        "In wait for termination.  Wait over for process (PID): [%d].  Errno: [%d].  WaitResult: [%d]\n", pid,
        err, waited);
  } while (waited == -1 && err == EINTR);

  if (waited == pid) {
    LockGuard lock(&record->stateLock);
    RecordEnd(record, status);
    record->state = 0;
    *sysErr = 0;
    return PROC_SUCCESS;
  }
  if (err == ECHILD) {
    // Not our child, or another thread collected the status first: poll.
    process_log("In ECHILD Handler for wait for termination.  Recieved ECHILD for process (PID): [%d]\n",
                pid);
    return unix_WaitForProcessTerminationWithTimeout(record, -1, sysErr);
  }
  *sysErr = err;
  return PROC_SYSTEM_ERR;
}

int32_t unix_WaitForProcessTerminationWithTimeout(ProcessRecord* record, int32_t timeoutSeconds,
                                                  int32_t* sysErr) {
  TraceScope trace("unix_WaitForTerminationWithTimeout()");
  *sysErr = 0;
  process_log("In wait for termination with timeout, check process (PID):  [%s]\n", record->pid);

  // Time is the sum of the requested sleeps, not a clock reading.
  int32_t running = 1;
  int64_t elapsed = 0;
  while (running != 0 && (timeoutSeconds == -1 || elapsed < timeoutSeconds)) {
    const int32_t pingStatus = unix_PingProcess(record, sysErr);
    if (pingStatus != PROC_SUCCESS) {
      process_log("unix_PingProcess no longer returning PROC_SUCCESS.  Exiting with Ping Status: [%d]\n",
                  pingStatus);
      return pingStatus;
    }
    running = ReadState(record);
    if (running == 0) break;
    int64_t nap = kSleepInterval;
    if (timeoutSeconds != -1 && timeoutSeconds - elapsed < kSleepInterval) nap = timeoutSeconds - elapsed;
    process_log("Time to sleep: [%d].  Timeout seconds is: [%d].  SLEEP_INTERVAL is: [%d]\n",
                static_cast<int>(nap), timeoutSeconds, kSleepInterval);
    sleep(static_cast<unsigned>(nap));  // cut short by a signal: not resumed, counted in full
    elapsed += nap;
  }
  return running == 0 ? PROC_SUCCESS : PROC_STILL_ACTIVE;
}

int32_t unix_GetProcessExitCode(ProcessRecord* record, int32_t* sysErr) {
  *sysErr = 0;
  TraceScope trace("unix_GetProcessExitCode()");
  const int32_t pingStatus = unix_PingProcess(record, sysErr);
  if (pingStatus != PROC_SUCCESS) return pingStatus;
  return ReadState(record) != 0 ? PROC_STILL_ACTIVE : PROC_SUCCESS;
}

int32_t unix_AdoptProcess(ProcessRecord* record, int32_t* sysErr) {
  TraceScope trace("unix_AdoptProcess()");
  process_log("In AdoptProcess, calling existance check on Process (PID): [%s]\n", record->pid);
  const int32_t pingStatus = unix_PingProcess(record, sysErr);
  if (pingStatus != PROC_SUCCESS) return pingStatus;
  *sysErr = 0;
  return ReadState(record) == 1 ? PROC_SUCCESS : PROC_HAS_EXITED;
}

int32_t unix_StopProcess(ProcessRecord* record, int32_t* sysErr) {
  TraceScope trace("unix_StopProcess()");
  process_log("Signaling process: %s with SIGTERM\n", record->pid);
  return SignalUnlessEnded(record, SIGTERM, sysErr);
}

int32_t unix_KillProcess(ProcessRecord* record, int32_t* sysErr) {
  *sysErr = 0;
  TraceScope trace("unix_KillProcess()");
  process_log("Signaling process: [%s] with SIGKILL\n", record->pid);
  const int err = SendSignal(atoi(record->pid), SIGKILL);
  if (err == 0 || err == ESRCH) return PROC_SUCCESS;
  *sysErr = err;
  return err == EPERM ? PROC_ACCESS_DENIED : PROC_SYSTEM_ERR;
}

int32_t unix_GenerateJVMThreadDump(ProcessRecord* record, int32_t* sysErr) {
  TraceScope trace("unix_GenerateJVMThreadDump()");
  return SignalUnlessEnded(record, SIGQUIT, sysErr);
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

// ---------------------------------------------------------------------------
// Identity of the current process: the names of its real user and group, the
// user's home directory, and changes of its user or group.
//
// Several Java threads may ask at once, so every call brings its own entry
// and buffer and uses only the reentrant lookups; nothing is shared and no
// lock is taken.

namespace {

// The lookups keep every string of an entry in this buffer. It does not grow:
// an entry that does not fit fails with ERANGE, reported as out of memory.
constexpr size_t kLookupBufferSize = 8196;
using LookupBuffer = std::array<char, kLookupBufferSize>;

// Stands, in the table, for the not-found status of the operation that asks.
constexpr int32_t kNotFoundStatus = -1;

struct LookupError {
  int error;
  int32_t status;
};

// What a lookup's error number means. 0 is a plain "no such entry"; the other
// not-found errors are what some database modules report for the same.
constexpr std::array<LookupError, 9> kLookupErrors = {{
    {0, kNotFoundStatus},
    {EPERM, kNotFoundStatus},
    {ENOENT, kNotFoundStatus},
    {ESRCH, kNotFoundStatus},
    {EBADF, kNotFoundStatus},
    {ENOMEM, PROC_OUT_OF_MEMORY},
    {ERANGE, PROC_OUT_OF_MEMORY},
    {EMFILE, PROC_OUT_OF_FILE_HANDLES},
    {ENFILE, PROC_OUT_OF_FILE_HANDLES},
}};

// The reentrant lookups return their error number (0 with no entry when the
// entry does not exist); each is repeated while a signal interrupts it.
int LookupUserById(uid_t uid, passwd* record, LookupBuffer& buffer, passwd** entry) {
  int error = 0;
  do {
    *entry = nullptr;
    error = getpwuid_r(uid, record, buffer.data(), buffer.size(), entry);
  } while (error == EINTR);
  return error;
}

int LookupUserByName(const char* name, passwd* record, LookupBuffer& buffer, passwd** entry) {
  int error = 0;
  do {
    *entry = nullptr;
    error = getpwnam_r(name, record, buffer.data(), buffer.size(), entry);
  } while (error == EINTR);
  return error;
}

int LookupGroupById(gid_t gid, group* record, LookupBuffer& buffer, group** entry) {
  int error = 0;
  do {
    *entry = nullptr;
    error = getgrgid_r(gid, record, buffer.data(), buffer.size(), entry);
  } while (error == EINTR);
  return error;
}

int LookupGroupByName(const char* name, group* record, LookupBuffer& buffer, group** entry) {
  int error = 0;
  do {
    *entry = nullptr;
    error = getgrnam_r(name, record, buffer.data(), buffer.size(), entry);
  } while (error == EINTR);
  return error;
}

// Hands a database text to Java's side in UTF-8; a text the converter cannot
// take is passed on as it is. It always ends within the caller's buffer. A
// buffer of no bytes cannot hold even the terminator and is left alone.
void StoreAsUtf8(char* dest, uint64_t size, const char* text) {
  if (size == 0) return;
  if (process_stringConverterToUTF8(dest, text, size) == nullptr) process_boundedCopy(dest, text, size);
  dest[size - 1] = '\0';
}

}  // namespace

int32_t unix_LookupFailureStatus(int error, int32_t notFoundStatus) {
  for (const LookupError& known : kLookupErrors) {
    if (known.error == error) return known.status == kNotFoundStatus ? notFoundStatus : known.status;
  }
  return PROC_SYSTEM_ERR;
}

int32_t unix_getUser(char* name, uint64_t size, int32_t* sysErr) {
  TraceScope trace("unix_getUser()");
  if (name == nullptr) {
    process_log("The buffer for name storage passed in was NULL\n");
    return PROC_SYSTEM_ERR;
  }
  const uid_t uid = getuid();
  process_log("Obtained UID: [%d]\n", static_cast<int>(uid));

  passwd record{};
  LookupBuffer buffer{};
  passwd* entry = nullptr;
  const int error = LookupUserById(uid, &record, buffer, &entry);
  if (entry == nullptr) {
    *sysErr = error;
    const int32_t status = unix_LookupFailureStatus(error, PROC_INVALID_USERNAME);
    process_log(
        "A failure was obtained while getting the current username as a utf8 string.  Return: [%d].  "
        "ERRNO: [%d].\n",
        status, error);
    return status;
  }
  if (entry->pw_name == nullptr) {
    process_log("A structure was obtained for UID: [%d] but the name was NULL inside it.\n",
                static_cast<int>(uid));
    *sysErr = 0;
    return PROC_INVALID_USERNAME;
  }
  StoreAsUtf8(name, size, entry->pw_name);
  process_log("Mapped UID: [%d] to username: [%s]\n", static_cast<int>(uid), entry->pw_name);
  return PROC_SUCCESS;
}

int32_t unix_getGroup(char* name, uint64_t size, int32_t* sysErr) {
  TraceScope trace("unix_getGroup()");
  if (name == nullptr) {
    process_log("The buffer for name storage passed in was NULL.\n");
    return PROC_SYSTEM_ERR;
  }
  const gid_t gid = getgid();
  process_log("Obtained GID: [%d]\n", static_cast<int>(gid));

  group record{};
  LookupBuffer buffer{};
  group* entry = nullptr;
  const int error = LookupGroupById(gid, &record, buffer, &entry);
  if (entry == nullptr) {
    *sysErr = error;
    const int32_t status = unix_LookupFailureStatus(error, PROC_INVALID_GROUP);
    process_log(
        "A failure was obtained while getting the current groupname as a utf8 string.  Return: [%d].  "
        "ERRNO: [%d].\n",
        status, error);
    return status;
  }
  if (entry->gr_name == nullptr) {
    process_log("A structure was obtained for GID: [%d] but the group name was NULL inside it.\n",
                static_cast<int>(gid));
    *sysErr = 0;
    return PROC_INVALID_GROUP;
  }
  StoreAsUtf8(name, size, entry->gr_name);
  process_log("Mapped GID: [%d] to group: [%s]\n", static_cast<int>(gid), entry->gr_name);
  return PROC_SUCCESS;
}

int32_t unix_getUserHomeDirectory(char* directory, uint64_t size, int32_t* sysErr) {
  TraceScope trace("unix_getUserHomeDirectory()");
  if (directory == nullptr) {
    process_log("The buffer for name storage passed in was NULL\n");
    return PROC_SYSTEM_ERR;
  }
  const uid_t uid = getuid();
  process_log("Obtained UID: [%d]\n", static_cast<int>(uid));

  passwd record{};
  LookupBuffer buffer{};
  passwd* entry = nullptr;
  const int error = LookupUserById(uid, &record, buffer, &entry);
  if (entry == nullptr) {
    *sysErr = error;
    const int32_t status = unix_LookupFailureStatus(error, PROC_INVALID_USERNAME);
    process_log(
        "A failure was obtained while getting the current user home directory as a utf8 string.  Return: "
        "[%d].  ERRNO: [%d].\n",
        status, error);
    return status;
  }
  if (entry->pw_dir == nullptr) {
    // Login programs put such a user into the root directory; so do we.
    StoreAsUtf8(directory, size, "/");
    process_log(
        "A structure was obtained for UID: [%d] but the home directory name was NULL inside it.  "
        "Therefore, setting home directory to: [/]\n",
        static_cast<int>(uid));
    *sysErr = 0;
    return PROC_SUCCESS;
  }
  StoreAsUtf8(directory, size, entry->pw_dir);
  process_log("Mapped UID: [%d] home directory to: [%s]\n", static_cast<int>(uid), entry->pw_dir);
  return PROC_SUCCESS;
}

int32_t unix_setUser(const char* user, int32_t* sysErr) {
  TraceScope trace("unix_setUser()");
  process_log("Attempting to set process to user: [%s]\n", user);

  passwd record{};
  LookupBuffer buffer{};
  passwd* entry = nullptr;
  const int error = LookupUserByName(user, &record, buffer, &entry);
  if (entry == nullptr) {
    *sysErr = error;
    const int32_t status = unix_LookupFailureStatus(error, PROC_INVALID_USERNAME);
    process_log(
        "A failure occured while obtaining the passwd structure for username [%s].  Return: [%d].  ERRNO: "
        "[%d].\n",
        user, status, error);
    return status;
  }
  const uid_t uid = entry->pw_uid;
  process_log("Obtained user: [%s] UID: [%d]\n", user, static_cast<int>(uid));
  // A privileged process that gives up root must not keep root's supplementary
  // groups: once the user id has changed they could never be dropped again.
  // It takes the new user's groups instead, as a login does; the group id
  // itself stays as it is. The C library applies both changes to every
  // thread of the process.
  if (geteuid() == 0 && uid != 0 && initgroups(entry->pw_name, entry->pw_gid) != 0) {
    *sysErr = errno;
    process_log("Failed to set process to user: [%s] which has UID: [%d].  ERRNO: [%d]\n", user,
                static_cast<int>(uid), *sysErr);
    return PROC_ACCESS_DENIED;
  }
  if (setuid(uid) != 0) {
    *sysErr = errno;
    process_log("Failed to set process to user: [%s] which has UID: [%d].  ERRNO: [%d]\n", user,
                static_cast<int>(uid), *sysErr);
    return PROC_ACCESS_DENIED;
  }
  return PROC_SUCCESS;
}

int32_t unix_setGroup(const char* group, int32_t* sysErr) {
  TraceScope trace("unix_setGroup()");
  process_log("Attempting to set process to group: [%s]\n", group);

  struct group record {};
  LookupBuffer buffer{};
  struct group* entry = nullptr;
  const int error = LookupGroupByName(group, &record, buffer, &entry);
  if (entry == nullptr) {
    *sysErr = error;
    const int32_t status = unix_LookupFailureStatus(error, PROC_INVALID_GROUP);
    process_log(
        "A failure occured while obtaining the group structure for groupname [%s].  Return: [%d].  ERRNO: "
        "[%d].\n",
        group, status, error);
    return status;
  }
  const gid_t gid = entry->gr_gid;
  process_log("Obtained group: [%s] UID: [%d]\n", group, static_cast<int>(gid));
  // Only the group id changes; the supplementary group list is kept.
  if (setgid(gid) != 0) {
    *sysErr = errno;
    process_log("Failed to set process to group: [%s] which has GID: [%d].  ERRNO: [%d]\n", group,
                static_cast<int>(gid), *sysErr);
    return PROC_ACCESS_DENIED;
  }
  return PROC_SUCCESS;
}
