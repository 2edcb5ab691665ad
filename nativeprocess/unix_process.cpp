// The process core of libnativeprocess.
#include "unix_process.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <cstdlib>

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
  // The C library applies the change to every thread of the process.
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
