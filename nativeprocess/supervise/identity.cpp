// The current process's identity.
#include "supervise/identity.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "base/unix_process_logger.h"
#include "common/sys_calls.h"
#include "common/unix_process_strutil.h"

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
  return RetryWhileInterrupted([&] {
    *entry = nullptr;
    return getpwuid_r(uid, record, buffer.data(), buffer.size(), entry);
  });
}

int LookupUserByName(const char* name, passwd* record, LookupBuffer& buffer, passwd** entry) {
  return RetryWhileInterrupted([&] {
    *entry = nullptr;
    return getpwnam_r(name, record, buffer.data(), buffer.size(), entry);
  });
}

int LookupGroupById(gid_t gid, group* record, LookupBuffer& buffer, group** entry) {
  return RetryWhileInterrupted([&] {
    *entry = nullptr;
    return getgrgid_r(gid, record, buffer.data(), buffer.size(), entry);
  });
}

int LookupGroupByName(const char* name, group* record, LookupBuffer& buffer, group** entry) {
  return RetryWhileInterrupted([&] {
    *entry = nullptr;
    return getgrnam_r(name, record, buffer.data(), buffer.size(), entry);
  });
}

// Hands a database text to Java's side in UTF-8; a text the converter cannot
// take is passed on as it is. It always ends within the caller's buffer. A
// buffer of no bytes cannot hold even the terminator and is left alone.
void StoreAsUtf8(char* dest, uint64_t size, const char* text) {
  if (size == 0) return;
  if (process_stringConverterToUTF8(dest, text, size) == nullptr) process_boundedCopy(dest, text, size);
  dest[size - 1] = '\0';
}

// The process's supplementary group list, held while a change of user is
// under way so that a refused change can put it back. Most lists fit on the
// stack; a longer one goes to the heap for the duration of the call.
class SupplementaryGroups {
 public:
  SupplementaryGroups() = default;
  ~SupplementaryGroups() {
    if (list_ != local_.data()) free(list_);
  }
  SupplementaryGroups(const SupplementaryGroups&) = delete;
  SupplementaryGroups& operator=(const SupplementaryGroups&) = delete;

  // False, with errno set, when the list cannot be read.
  bool Save() {
    const int n = getgroups(0, nullptr);
    if (n < 0) return false;
    if (static_cast<size_t>(n) > local_.size()) {
      list_ = static_cast<gid_t*>(malloc(static_cast<size_t>(n) * sizeof(gid_t)));
      if (list_ == nullptr) {
        list_ = local_.data();
        errno = ENOMEM;
        return false;
      }
    }
    count_ = getgroups(n, list_);
    return count_ >= 0;
  }

  // errno stays that of the refusal being reported.
  void Restore() const {
    const int saved = errno;
    setgroups(static_cast<size_t>(count_), list_);
    errno = saved;
  }

 private:
  std::array<gid_t, 64> local_{};
  gid_t* list_ = local_.data();
  int count_ = 0;
};

}  // namespace

int32_t unix_LookupFailureStatus(int error, int32_t notFoundStatus) {
  for (const LookupError& known : kLookupErrors) {
    if (known.error == error) return known.status == kNotFoundStatus ? notFoundStatus : known.status;
  }
  return PROC_SYSTEM_ERR;
}

namespace {

// The trace lines of one reader of the current identity; each takes the
// arguments its use below shows.
struct ReaderTexts {
  const char* scope;
  const char* nullBuffer;
  const char* obtainedId;  // the id
  const char* failure;     // status, error
  const char* noField;     // the id
  const char* mapped;      // the id, the text
};

constexpr ReaderTexts kUserTexts{
    "unix_getUser()",
    "The buffer for name storage passed in was NULL\n",
    "Obtained UID: [%d]\n",
    "A failure was obtained while getting the current username as a utf8 string.  Return: [%d].  "
    "ERRNO: [%d].\n",
    "A structure was obtained for UID: [%d] but the name was NULL inside it.\n",
    "Mapped UID: [%d] to username: [%s]\n"};
constexpr ReaderTexts kGroupTexts{
    "unix_getGroup()",
    "The buffer for name storage passed in was NULL.\n",
    "Obtained GID: [%d]\n",
    "A failure was obtained while getting the current groupname as a utf8 string.  Return: [%d].  "
    "ERRNO: [%d].\n",
    "A structure was obtained for GID: [%d] but the group name was NULL inside it.\n",
    "Mapped GID: [%d] to group: [%s]\n"};
constexpr ReaderTexts kHomeTexts{
    "unix_getUserHomeDirectory()",
    "The buffer for name storage passed in was NULL\n",
    "Obtained UID: [%d]\n",
    "A failure was obtained while getting the current user home directory as a utf8 string.  Return: "
    "[%d].  ERRNO: [%d].\n",
    "A structure was obtained for UID: [%d] but the home directory name was NULL inside it.  "
    "Therefore, setting home directory to: [/]\n",
    "Mapped UID: [%d] home directory to: [%s]\n"};

// One field of the database entry of the current process's real user or
// group, in UTF-8 into dest. `standIn`: what an entry without that field
// gives (null: the entry counts as not found).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
template <typename Entry, typename Id>
int32_t ReadCurrentEntry(const ReaderTexts& texts, Id id, int (*lookup)(Id, Entry*, LookupBuffer&, Entry**),
                         char* Entry::*field, int32_t notFound, const char* standIn, char* dest,
                         uint64_t size, int32_t* sysErr) {
  const TraceScope trace(texts.scope);
  if (dest == nullptr) {
    process_log("%s", texts.nullBuffer);
    return PROC_SYSTEM_ERR;
  }
  process_log(texts.obtainedId, static_cast<int>(id));
  Entry record{};
  LookupBuffer buffer{};
  Entry* entry = nullptr;
  const int error = lookup(id, &record, buffer, &entry);
  if (entry == nullptr) {
    *sysErr = error;
    const int32_t status = unix_LookupFailureStatus(error, notFound);
    process_log(texts.failure, status, error);
    return status;
  }
  const char* text = entry->*field;
  if (text == nullptr) {
    process_log(texts.noField, static_cast<int>(id));
    *sysErr = 0;
    if (standIn == nullptr) return notFound;
    // Login programs put a user without a home directory into the root
    // directory; so do we.
    StoreAsUtf8(dest, size, standIn);
    return PROC_SUCCESS;
  }
  StoreAsUtf8(dest, size, text);
  process_log(texts.mapped, static_cast<int>(id), text);
  return PROC_SUCCESS;
}
#pragma GCC diagnostic pop

}  // namespace

int32_t unix_getUser(char* name, uint64_t size, int32_t* sysErr) {
  return ReadCurrentEntry(kUserTexts, getuid(), LookupUserById, &passwd::pw_name, PROC_INVALID_USERNAME,
                          nullptr, name, size, sysErr);
}

int32_t unix_getGroup(char* name, uint64_t size, int32_t* sysErr) {
  return ReadCurrentEntry(kGroupTexts, getgid(), LookupGroupById, &group::gr_name, PROC_INVALID_GROUP,
                          nullptr, name, size, sysErr);
}

int32_t unix_getUserHomeDirectory(char* directory, uint64_t size, int32_t* sysErr) {
  return ReadCurrentEntry(kHomeTexts, getuid(), LookupUserById, &passwd::pw_dir, PROC_INVALID_USERNAME, "/",
                          directory, size, sysErr);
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
  // thread of the process. The old list is kept until the user id has
  // changed: a refused change (setuid can fail, EAGAIN or an id the user
  // namespace does not map) must leave the process as it was.
  const bool dropsRoot = geteuid() == 0 && uid != 0;
  SupplementaryGroups previous;
  if (dropsRoot && (!previous.Save() || initgroups(entry->pw_name, entry->pw_gid) != 0)) {
    *sysErr = errno;
    process_log("Failed to set process to user: [%s] which has UID: [%d].  ERRNO: [%d]\n", user,
                static_cast<int>(uid), *sysErr);
    return PROC_ACCESS_DENIED;
  }
  if (setuid(uid) != 0) {
    *sysErr = errno;
    if (dropsRoot) previous.Restore();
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
