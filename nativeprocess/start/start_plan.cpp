// The parent's preparation of a start: everything the child will need,
// worked out before the child is made, so that the child itself only makes
// system calls (see child_steps.h).
#include "start/start_plan.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/unix_process_logger.h"
#include "common/sys_calls.h"
#include "start/unix_process.h"

namespace {

// Where the C library's execvp searches when PATH is not set.
constexpr char kDefaultSearchPath[] = "/bin:/usr/bin";

constexpr size_t kMaxLookupBuffer = size_t{1} << 26;

size_t CountEntries(char* const* array) {
  size_t n = 0;
  if (array != nullptr) {
    while (array[n] != nullptr) ++n;
  }
  return n;
}

// An entry NAME=... of `entry`'s name (its text up to nameLength).
bool HasName(const char* entry, const char* name, size_t nameLength) {
  return strncmp(entry, name, nameLength) == 0 && entry[nameLength] == '=';
}

size_t InitialLookupBufferSize(int sizeQuery) {
  const long hint = sysconf(sizeQuery);
  return hint > 0 ? static_cast<size_t>(hint) : 16384;
}

// The reentrant lookups need a buffer for the entry's strings; an entry that
// does not fit (ERANGE) is looked up again with a larger one.
bool LookUpGroupId(const char* name, gid_t* gid) {
  for (size_t size = InitialLookupBufferSize(_SC_GETGR_R_SIZE_MAX); size <= kMaxLookupBuffer; size *= 2) {
    char* buffer = static_cast<char*>(malloc(size));
    if (buffer == nullptr) return false;
    group entry{};
    group* found = nullptr;
    const int rc = RetryWhileInterrupted([&] { return getgrnam_r(name, &entry, buffer, size, &found); });
    if (rc == 0 && found != nullptr) *gid = found->gr_gid;
    free(buffer);
    if (rc != ERANGE) return rc == 0 && found != nullptr;
  }
  return false;
}

bool LookUpUserIds(const char* name, uid_t* uid, gid_t* gid) {
  for (size_t size = InitialLookupBufferSize(_SC_GETPW_R_SIZE_MAX); size <= kMaxLookupBuffer; size *= 2) {
    char* buffer = static_cast<char*>(malloc(size));
    if (buffer == nullptr) return false;
    passwd entry{};
    passwd* found = nullptr;
    const int rc = RetryWhileInterrupted([&] { return getpwnam_r(name, &entry, buffer, size, &found); });
    if (rc == 0 && found != nullptr) {
      *uid = found->pw_uid;
      *gid = found->pw_gid;
    }
    free(buffer);
    if (rc != ERANGE) return rc == 0 && found != nullptr;
  }
  return false;
}

// The names execvp would try for `file` in an environment whose PATH is
// `path` (null: not set), in one heap block: the pointer array, then the
// names. Returns false only when memory ran out.
bool BuildExecCandidates(const char* file, const char* path, ChildPlan* plan) {
  if (*file == '\0') {
    plan->noCandidateErrno = ENOENT;
    return true;
  }
  if (strchr(file, '/') != nullptr) {
    plan->candidates = static_cast<char**>(malloc(2 * sizeof(char*)));
    if (plan->candidates == nullptr) return false;
    plan->candidates[0] = const_cast<char*>(file);
    plan->candidates[1] = nullptr;
    return true;
  }
  const size_t fileLength = strlen(file);
  if (fileLength > NAME_MAX) {
    plan->noCandidateErrno = ENAMETOOLONG;
    return true;
  }
  plan->searchPath = true;
  if (path == nullptr) path = kDefaultSearchPath;

  // Directories of PATH longer than a path can be are skipped, as execvp
  // does; an empty one stands for the current directory.
  size_t count = 0;
  size_t bytes = 0;
  for (const char* p = path;; ++p) {
    const char* end = strchrnul(p, ':');
    const auto length = static_cast<size_t>(end - p);
    if (length < PATH_MAX) {
      ++count;
      bytes += length + 1 + fileLength + 1;
    }
    if (*end == '\0') break;
    p = end;
  }
  char* block = static_cast<char*>(malloc((count + 1) * sizeof(char*) + bytes));
  if (block == nullptr) return false;
  plan->candidates = reinterpret_cast<char**>(block);
  char* text = block + (count + 1) * sizeof(char*);
  size_t index = 0;
  for (const char* p = path;; ++p) {
    const char* end = strchrnul(p, ':');
    const auto length = static_cast<size_t>(end - p);
    if (length < PATH_MAX) {
      plan->candidates[index++] = text;
      memcpy(text, p, length);
      text += length;
      if (length > 0) *text++ = '/';
      memcpy(text, file, fileLength + 1);
      text += fileLength + 1;
    }
    if (*end == '\0') break;
    p = end;
  }
  plan->candidates[index] = nullptr;
  return true;
}

// What an array takes of the exec's room for arguments and environment: its
// strings with their terminators and a pointer to each.
size_t ArgumentBytes(char* const* array) {
  size_t bytes = 0;
  for (size_t i = 0; array != nullptr && array[i] != nullptr; ++i)
    bytes += strlen(array[i]) + 1 + sizeof(char*);
  return bytes;
}

// The exec's room for the arguments and the environment together; an exec
// with more fails with E2BIG, so a start with more is refused before it
// makes a child. Without an answer from the system, no limit here.
size_t ArgumentLimit() {
  const long limit = sysconf(_SC_ARG_MAX);
  return limit > 0 ? static_cast<size_t>(limit) : SIZE_MAX;
}

// The value of the first NAME=value entry, as getenv would find it.
const char* FindValue(char* const* environment, const char* name) {
  const size_t length = strlen(name);
  for (size_t i = 0; environment != nullptr && environment[i] != nullptr; ++i) {
    if (HasName(environment[i], name, length)) return environment[i] + length + 1;
  }
  return nullptr;
}

}  // namespace

NP_PRIVATE char** GenerateCmdLine(char* const* argv, const char* executable) {
  const TraceScope trace("GenerateCmdLine()");
  process_log("Checking command line arg array being passed in.  Pointer value is: [0x%x]\n", Low32(argv));
  const size_t n = CountEntries(argv);
  auto** cmdLine = static_cast<char**>(malloc((n + 2) * sizeof(char*)));
  if (cmdLine == nullptr) return nullptr;
  const size_t length = strlen(executable);
  auto* name = static_cast<char*>(malloc(length + 1));
  if (name == nullptr) {
    free(cmdLine);
    return nullptr;
  }
  memcpy(name, executable, length + 1);
  cmdLine[0] = name;
  for (size_t i = 0; i < n; ++i) cmdLine[i + 1] = argv[i];
  cmdLine[n + 1] = nullptr;
  return cmdLine;
}

// A copy of environ's array (not of its strings) for a child in the
// parent's memory: another thread of the parent may replace or shift the
// array (setenv, unsetenv) while the kernel reads it at the exec, and a
// forked child would have had a copy of its own. Null when there is no
// environment or no memory; the child then reads environ.
char** CopyEnvironment() {
  char** current = environ;
  if (current == nullptr) return nullptr;
  const size_t count = CountEntries(current);
  auto** copy = static_cast<char**>(malloc((count + 1) * sizeof(char*)));
  if (copy == nullptr) return nullptr;
  memcpy(copy, current, count * sizeof(char*));
  copy[count] = nullptr;
  return copy;
}

void FreeCmdLine(char** cmdLine) {
  const TraceScope trace("FreeCmdLine()");
  if (cmdLine == nullptr) return;
  free(cmdLine[0]);
  free(cmdLine);
}

void ResolveChildIdentity(const char* groupName, const char* userName, ChildIdentity* identity) {
  *identity = ChildIdentity{};
  identity->forcePrimaryGroup = getenv("__JNI_PROCESS_DISABLE_FORCEGROUP") == nullptr;
  if (groupName != nullptr) identity->groupFound = LookUpGroupId(groupName, &identity->groupId);
  if (userName != nullptr) {
    identity->userFound = LookUpUserIds(userName, &identity->userId, &identity->userPrimaryGroupId);
  }
}

namespace {

// The names of a merge, each once: an open-addressing table of the first
// live entry of each name and the last one (inherited environments may hold
// a name twice), with the entries of one name chained through `next`. A
// name that was removed keeps its slot with first == kNone.
constexpr size_t kNone = SIZE_MAX;

struct NameSlot {
  const char* name;  // an entry's text, its name up to `length`; null: a free slot
  size_t length;
  size_t first;
  size_t last;
};

struct NameTable {
  NameSlot* slots = nullptr;
  size_t mask = 0;
  size_t* next = nullptr;  // per merged entry: the next one of its name

  NameTable() = default;
  NameTable(const NameTable&) = delete;
  NameTable& operator=(const NameTable&) = delete;
  ~NameTable() {
    free(slots);
    free(next);
  }
  bool Allocate(size_t entries) {
    size_t size = 16;
    while (size < 2 * entries) size *= 2;
    slots = static_cast<NameSlot*>(calloc(size, sizeof(NameSlot)));
    next = static_cast<size_t*>(malloc((entries + 1) * sizeof(size_t)));
    mask = size - 1;
    return slots != nullptr && next != nullptr;
  }
  // The slot of `name`: the one that holds it, or the empty one it would take.
  NameSlot* Find(const char* name, size_t length) {
    uint64_t hash = UINT64_C(0xcbf29ce484222325);  // FNV-1a
    for (size_t i = 0; i < length; ++i) {
      hash = (hash ^ static_cast<unsigned char>(name[i])) * UINT64_C(0x100000001b3);
    }
    for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask) {
      NameSlot& slot = slots[i];
      if (slot.name == nullptr) {
        slot = NameSlot{name, length, kNone, kNone};
        return &slot;
      }
      if (slot.length == length && memcmp(slot.name, name, length) == 0) return &slot;
    }
  }
  // Entry `index` of that name joins the end of its chain.
  void Append(NameSlot* slot, size_t index) {
    next[index] = kNone;
    if (slot->first == kNone) {
      slot->first = index;
    } else {
      next[slot->last] = index;
    }
    slot->last = index;
  }
};

// The length of an entry's name: up to its first '=', else all of it.
size_t NameLength(const char* entry) { return static_cast<size_t>(strchrnul(entry, '=') - entry); }

}  // namespace

// putenv's effect for each envp entry in linear time: every name is looked
// up in a hash table instead of along the array. Entries removed are left as
// holes and squeezed out at the end, which keeps the order putenv gives.
char** MergeChildEnvironment(char* const* inherited, char* const* envp) {
  const size_t inheritedCount = CountEntries(inherited);
  const size_t total = inheritedCount + CountEntries(envp);
  auto** merged = static_cast<char**>(malloc((total + 1) * sizeof(char*)));
  if (merged == nullptr) return nullptr;
  NameTable names;
  if (!names.Allocate(total)) {
    free(merged);
    return nullptr;
  }
  size_t count = 0;
  for (; count < inheritedCount; ++count) {
    merged[count] = inherited[count];
    names.Append(names.Find(merged[count], NameLength(merged[count])), count);
  }
  for (size_t e = 0; envp != nullptr && envp[e] != nullptr; ++e) {
    char* entry = envp[e];
    if (entry[0] == '\0') continue;
    const size_t nameLength = NameLength(entry);
    NameSlot* slot = names.Find(entry, nameLength);
    if (entry[nameLength] == '=') {
      // putenv: the first entry of that name is replaced, or one is added.
      if (slot->first != kNone) {
        merged[slot->first] = entry;
      } else {
        merged[count] = entry;
        names.Append(slot, count++);
      }
    } else {
      // putenv of a bare name unsets it: every entry of that name goes.
      for (size_t i = slot->first; i != kNone; i = names.next[i]) merged[i] = nullptr;
      slot->first = slot->last = kNone;
    }
  }
  size_t kept = 0;
  for (size_t i = 0; i < count; ++i) {
    if (merged[i] != nullptr) merged[kept++] = merged[i];
  }
  merged[kept] = nullptr;
  return merged;
}

PlanStorage::~PlanStorage() {
  free(mergedEnvironment);
  free(plan.candidates);
  free(plan.scriptArgv);
  free(environmentCopy);
  if (cmdLine != nullptr) FreeCmdLine(cmdLine);
}

int PrepareChildPlan(PlanStorage* storage, const StartRequest& request) {
  storage->cmdLine = GenerateCmdLine(request.argv, request.executable);
  if (storage->cmdLine == nullptr) return errno;
  char** cmdLine = storage->cmdLine;
  ChildPlan* plan = &storage->plan;
  const StartAdditions* additions = request.additions;
  if (additions != nullptr) {
    plan->additions = additions->child;
    // The program's own argv[0] in place of the executable's name, which
    // FreeCmdLine frees as entry 0.
    if (additions->argv0 != nullptr) {
      char* name = strdup(additions->argv0);
      if (name == nullptr) return ENOMEM;
      free(cmdLine[0]);
      cmdLine[0] = name;
    }
  }
  const bool replaceEnvironment = additions != nullptr && additions->replaceEnvironment;
  plan->workingDirectory = request.workingDirectory;
  plan->priority = request.priority;
  plan->stdHandleFiles = request.stdHandleFiles;
  plan->umask = request.umask;
  plan->groupName = request.groupName;
  plan->userName = request.userName;
  plan->processGroup = request.processGroup;
  ResolveChildIdentity(request.groupName, request.userName, &plan->identity);

  plan->executable = request.executable;
  plan->cmdLine = cmdLine;
  char* const* envp = request.envp;
  plan->envpPresent = envp != nullptr;
  // Arguments that alone do not fit are refused before anything is merged;
  // the environment is measured once merged, since its entries may replace
  // or remove inherited ones.
  const size_t limit = ArgumentLimit();
  const size_t argumentBytes = ArgumentBytes(cmdLine);
  if (argumentBytes > limit) return E2BIG;
  const char* path = nullptr;
  if (envp != nullptr) {
    // A whole environment is the same merge onto nothing: its entries are
    // NAME=value, each name once.
    char* const* inherited = replaceEnvironment ? nullptr : environ;
    storage->mergedEnvironment = MergeChildEnvironment(inherited, envp);
    if (storage->mergedEnvironment == nullptr) return ENOMEM;
    plan->environment = storage->mergedEnvironment;
    plan->mergedHasEnvironment = inherited != nullptr || storage->mergedEnvironment[0] != nullptr;
    path = FindValue(storage->mergedEnvironment, "PATH");
  } else {
    path = getenv("PATH");
  }
  if (ArgumentBytes(envp != nullptr ? storage->mergedEnvironment : environ) > limit - argumentBytes) {
    return E2BIG;
  }
  if (!BuildExecCandidates(request.executable, path, plan)) return ENOMEM;

  // The C library's execvp runs a file that the kernel cannot execute
  // (ENOEXEC) as a shell script; the shell's argument vector is made here,
  // with its slot 1 left for the name that failed.
  const size_t args = CountEntries(cmdLine);
  plan->scriptArgv = static_cast<char**>(malloc((args + 2) * sizeof(char*)));
  if (plan->scriptArgv == nullptr) return ENOMEM;
  plan->scriptArgv[0] = const_cast<char*>(kShell);
  plan->scriptArgv[1] = nullptr;
  for (size_t i = 1; i < args; ++i) plan->scriptArgv[i + 1] = cmdLine[i];
  plan->scriptArgv[args + 1] = nullptr;
  return 0;
}
