// JNI natives of tolvane.management.nativ.process.UnixProcessGlue, and the
// library's load hook.
#include <jni.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "base/linux_getpid.h"
#include "base/unix_process_logger.h"
#include "common/export.h"
#include "common/sys_calls.h"
#include "common/unix_process_strutil.h"
#include "jni/create_glue.h"
#include "jni/process_helper.h"
#include "start/unix_process.h"
#include "supervise/identity.h"

NP_EXPORT jint JNI_OnLoad(JavaVM* vm, void* /*reserved*/) {
  process_log_init_dbg(vm);
  return JNI_VERSION_1_2;
}

// ---------------------------------------------------------------------------
// Processes: start, adopt, supervise, signal and release
//
// Each native turns the handle back into its record, calls one operation of
// the process core with a local sysErr, and on failure throws through
// ThrowException with a fixed message of its own and returns a neutral
// result at once.

namespace {

constexpr size_t kMessageSize = 1024;
constexpr size_t kPidBufferSize = 128;
constexpr unsigned kWaiterPollSeconds = 2;

constexpr char kRecreateMessage[] = "Error recreating process object. ";
constexpr char kCreateSelfMessage[] = "Error in createSelf. ";
constexpr char kIdMessage[] = "Error getting process id. ";
constexpr char kWaitMessage[] = "Error waiting for process to terminate. ";
constexpr char kSelfWaitMessage[] = "Attempt to wait for self to terminate";
constexpr char kSelfTimedWaitMessage[] = "Attempt to wait for self to terminate. ";
constexpr char kPingMessage[] = "Error pinging process. ";
constexpr char kStopMessage[] = "Error stopping process. ";
constexpr char kKillMessage[] = "Error terminating process. ";
constexpr char kExitCodeMessage[] = "Error getting exitcode. ";
constexpr char kThreadDumpMessage[] = "Error causing JVM dump. ";

// Counts the calling thread as inside a wait on the record for its lifetime,
// so that the count drops again on every outcome of the wait.
struct WaiterCount {
  ProcessRecord* record;
  explicit WaiterCount(ProcessRecord* r) : record(r) { Add(1); }
  ~WaiterCount() { Add(-1); }
  void Add(int32_t delta) {
    MutexLock lock(&record->waiterLock);
    record->waiterCount += delta;
  }
  WaiterCount(const WaiterCount&) = delete;
  WaiterCount& operator=(const WaiterCount&) = delete;
};

ProcessRecord* RecordOf(jlong handle) {
  return static_cast<ProcessRecord*>(process_ConvertJlongToPointer(handle));
}

int32_t StateOf(ProcessRecord* record) {
  MutexLock lock(&record->stateLock);
  return record->state;
}

int32_t ExitCodeOf(ProcessRecord* record) {
  MutexLock lock(&record->stateLock);
  return record->exitCode;
}

int32_t WaitersOf(ProcessRecord* record) {
  MutexLock lock(&record->waiterLock);
  return record->waiterCount;
}

void Throw(JNIEnv* env, int32_t code, const char* message, int32_t sysErr) {
  char text[kMessageSize];
  process_boundedCopy(text, message, sizeof text);
  ThrowException(env, code, text, sysErr);
}

// A handle of 0 stands for no record; following it would bring the whole
// JVM down, so the call fails with the method's own message instead.
bool NoRecord(JNIEnv* env, ProcessRecord* record, const char* message) {
  if (record != nullptr) return false;
  process_log("Native handle is 0: there is no process record.\n");
  Throw(env, PROC_SYSTEM_ERR, message, EINVAL);
  return true;
}

void FreeRecord(ProcessRecord* record) {
  unix_doneWithProcess(record);
  free(record);
}

// Both waits: the record must not be the current process, and a process
// known to have ended is not waited on again.
void WaitForTermination(JNIEnv* env, jlong handle, bool timed, jint timeoutSeconds) {
  ProcessRecord* record = RecordOf(handle);
  int32_t sysErr = 0;
  TraceScope trace("UnixProcessGlue_waitForTermination()");
  if (NoRecord(env, record, kWaitMessage)) return;
  if (atoi(record->pid) == linux_getpid()) {
    Throw(env, PROC_WAIT_FOR_SELF, timed ? kSelfTimedWaitMessage : kSelfWaitMessage, 0);
    return;
  }
  if (StateOf(record) == 0) return;
  int32_t status = PROC_SUCCESS;
  {
    WaiterCount waiting(record);
    status = timed ? unix_WaitForProcessTerminationWithTimeout(record, timeoutSeconds, &sysErr)
                   : unix_WaitForProcessTermination(record, &sysErr);
  }
  if (status != PROC_SUCCESS) {
    Throw(env, status, kWaitMessage, sysErr);
    return;
  }
  process_log("Process [%s] had return code [%d]\n", record->pid, ExitCodeOf(record));
}

// --- create --------------------------------------------------------------

constexpr size_t kSpawnTextSize = 12288;
constexpr size_t kStdHandleEntries = 3;
constexpr char kCreateMessage[] = "Error creating new process.";
constexpr char kInvalidExecutableMessage[] = "Invalid executable.";

// The converted arrays of one create call until the record owns them.
struct SpawnArrays {
  char** argv = nullptr;
  char** envp = nullptr;
  char** stdHandleFiles = nullptr;
  bool failed = false;  // a Java text or array was given but could not be converted
  // The first conversion that failed because its text holds an unpaired
  // surrogate or a NUL: such a text is refused rather than altered.
  bool notText = false;
  void Note(int problem) {
    if (problem == 0) return;
    failed = true;
    if (problem == EILSEQ) notText = true;
  }
  SpawnArrays() = default;
  ~SpawnArrays() {
    ReleaseCStrArray(argv);
    ReleaseCStrArray(envp);
    ReleaseCStrArray(stdHandleFiles);
  }
  SpawnArrays(const SpawnArrays&) = delete;
  SpawnArrays& operator=(const SpawnArrays&) = delete;
};

// Converts a present Java string into its 12288-byte buffer (cut to fit);
// an absent one leaves the buffer empty. False when absent. A text that
// cannot be converted exactly fails the start (noted in `arrays`); only a
// text that nothing interprets (`strict` false) is taken with U+FFFD in
// place of what UTF-8 cannot carry.
bool ConvertText(JNIEnv* env, jstring text, char* buffer, SpawnArrays& arrays, bool strict = true) {
  buffer[0] = '\0';
  if (text == nullptr) return false;
  // After a conversion that left the JVM's error pending no JNI call may run;
  // the caller ends the call at its next check.
  if (!env->ExceptionCheck()) arrays.Note(process_JStringToNative(env, buffer, text, kSpawnTextSize, strict));
  return true;
}

// A present Java array as a string array; a null result of the conversion
// means memory ran out, never "no array": starting the program without the
// arguments, environment or redirections it was given would be wrong. For the
// same reason an element that the conversion could not build (its entry null
// although the Java element is not) fails the start: the program would
// otherwise run with its argument list or environment silently cut at that
// entry. A null Java element still ends the list there, as it always did.
char** ConvertArray(JNIEnv* env, jobjectArray array, SpawnArrays& arrays) {
  if (array == nullptr) return nullptr;
  bool& failed = arrays.failed;
  int problem = 0;
  char** converted = process_JavaStrArrayToCStrArray(env, array, &problem);
  arrays.Note(problem);
  if (converted == nullptr) {
    failed = true;
    return nullptr;
  }
  const jsize n = env->GetArrayLength(array);
  for (jsize i = 0; i < n && !failed; ++i) {
    if (converted[i] != nullptr) continue;
    jobject element = env->GetObjectArrayElement(array, i);
    if (element != nullptr) {
      failed = true;
      env->DeleteLocalRef(element);
    }
  }
  return converted;
}

// The child's stream set-up reads entries 0 to 2 whatever the length: a
// shorter array is widened with absent entries.
char** WidenToStdHandles(char** array, bool& failed) {
  if (array == nullptr || process_CStrArrayEntries(array) >= kStdHandleEntries) return array;
  char** wide = process_AllocCStrArray(kStdHandleEntries);
  if (wide == nullptr) {
    failed = true;
    return array;
  }
  const size_t entries = process_CStrArrayEntries(array);
  for (size_t i = 0; i < entries; ++i) {
    wide[i] = array[i];
    array[i] = nullptr;  // moved: the release below frees only the block
  }
  ReleaseCStrArray(array);
  return wide;
}

// A heap copy of a converted text, or absent; a failed copy sets `failed`.
char* CopyText(const char* text, bool present, bool& failed) {
  if (!present) return nullptr;
  char* copy = strdup(text);
  if (copy == nullptr) failed = true;
  return copy;
}

}  // namespace

NP_EXPORT jlong JNICALL Java_tolvane_management_nativ_process_UnixProcessGlue_create(
    JNIEnv* env, jclass, jstring executable, jobjectArray argv, jobjectArray envp, jstring workingDirectory,
    jint priority, jobjectArray stdHandleFiles, jlong umask, jstring groupName, jstring userName,
    jint processGroup, jstring opaqueText, jboolean inheritStdHandles, jboolean detached) {
  TraceScope trace("UnixProcessGlue_create()");
  return CreateFromJava(env, executable, argv, envp, workingDirectory, priority, stdHandleFiles, umask,
                        groupName, userName, processGroup, opaqueText, inheritStdHandles, detached, nullptr);
}

jlong CreateFromJava(JNIEnv* env, jstring executable, jobjectArray argv, jobjectArray envp,
                     jstring workingDirectory, jint priority, jobjectArray stdHandleFiles, jlong umask,
                     jstring groupName, jstring userName, jint processGroup, jstring opaqueText,
                     jboolean inheritStdHandles, jboolean detached, const StartAdditions* additions) {
  if (executable == nullptr) {
    Throw(env, PROC_INVALID_EXECUTABLE, kInvalidExecutableMessage, 0);
    return 0;
  }

  // After each conversion: when the JVM could not hand out a text, its error
  // is pending and no further JNI call may run; the call ends with it.
  char executableText[kSpawnTextSize];
  char directoryText[kSpawnTextSize];
  char groupText[kSpawnTextSize];
  char userText[kSpawnTextSize];
  char opaque[kSpawnTextSize];
  SpawnArrays arrays;
  ConvertText(env, executable, executableText, arrays);
  const bool hasDirectory = ConvertText(env, workingDirectory, directoryText, arrays);
  if (env->ExceptionCheck()) return 0;
  arrays.argv = ConvertArray(env, argv, arrays);
  if (env->ExceptionCheck()) return 0;
  arrays.envp = ConvertArray(env, envp, arrays);
  if (env->ExceptionCheck()) return 0;
  if (inheritStdHandles != JNI_TRUE) {
    arrays.stdHandleFiles = WidenToStdHandles(ConvertArray(env, stdHandleFiles, arrays), arrays.failed);
    if (env->ExceptionCheck()) return 0;
  }
  const bool hasGroup = ConvertText(env, groupName, groupText, arrays);
  const bool hasUser = ConvertText(env, userName, userText, arrays);
  const bool hasOpaque = ConvertText(env, opaqueText, opaque, arrays, false);
  if (env->ExceptionCheck()) return 0;

  int32_t status = PROC_SUCCESS;
  int32_t sysErr = 0;
  bool copyFailed = arrays.failed;
  ProcessRecord* record = unix_AllocateProcessRecord();
  if (record == nullptr) {
    status = PROC_OUT_OF_MEMORY;  // the arrays are released on leaving
  } else {
    record->executable = CopyText(executableText, true, copyFailed);
    record->argv = arrays.argv;
    record->envp = arrays.envp;
    arrays.argv = arrays.envp = nullptr;
    record->workingDirectory = CopyText(directoryText, hasDirectory, copyFailed);
    record->priority = priority;
    record->stdHandleFiles = arrays.stdHandleFiles;
    arrays.stdHandleFiles = nullptr;
    record->umask = umask;
    record->groupName = CopyText(groupText, hasGroup, copyFailed);
    record->userName = CopyText(userText, hasUser, copyFailed);
    record->opaqueText = CopyText(opaque, hasOpaque, copyFailed);
    record->processGroup = processGroup;

    sysErr = 0;
    process_boundedCopy(record->pid, "0", sizeof record->pid);
    record->state = 1;
    status = copyFailed ? PROC_OUT_OF_MEMORY
                        : SpawnWithAdditions(record, detached == JNI_TRUE ? 1 : 0, additions, &sysErr);
    // A text refused for what it holds says so in the message.
    if (copyFailed && arrays.notText) sysErr = EILSEQ;
  }
  unix_DeallocateProcessSpawnData(record);

  if (status != PROC_SUCCESS) {
    if (record != nullptr) {
      process_log(
          "Creation failure, spawn was unsuccessful.  Therefore deallocating process structure at: [0x%x]\n",
          Low32(record));
      FreeRecord(record);
      Throw(env, status, kCreateMessage, sysErr);
    } else {
      Throw(env, status, kCreateMessage, 0);
    }
    return 0;
  }
  process_log("Created new process.  Process ID for created process: [%d]\n", atoi(record->pid));
  return process_ConvertPointerTo64(record);
}

NP_EXPORT jlong JNICALL Java_tolvane_management_nativ_process_UnixProcessGlue_recreate(JNIEnv* env, jclass,
                                                                                       jstring processId) {
  int32_t status = PROC_SUCCESS;
  int32_t sysErr = 0;
  TraceScope trace("UnixProcessGlue_recreate()");
  ProcessRecord* record = nullptr;
  if (processId == nullptr) {
    status = PROC_SYSTEM_ERR;
  } else {
    char text[kPidBufferSize];
    const int problem = process_JStringToNative(env, text, processId, sizeof text, true);
    // The JVM could not hand out the text; its error is on its way to Java.
    if (env->ExceptionCheck()) return 0;
    if (problem != 0) {
      // No id holds an unpaired surrogate or a NUL.
      status = problem == EILSEQ ? PROC_SYSTEM_ERR : PROC_OUT_OF_MEMORY;
      sysErr = problem;
    } else if (record = unix_AllocateProcessRecord(); record == nullptr) {
      status = PROC_OUT_OF_MEMORY;
      sysErr = errno;
    } else {
      process_boundedCopy(record->pid, text, sizeof record->pid);
      // Only a positive id names one process: 0 and negative ids would make
      // every later signal or wait address a whole group.
      status = atoi(record->pid) > 0 ? unix_AdoptProcess(record, &sysErr) : PROC_SYSTEM_ERR;
    }
  }
  if (status != PROC_SUCCESS) {
    if (record != nullptr) {
      process_log("Recreation failure.  Therefore deallocating process structure at: [0x%x]\n",
                  Low32(record));
      FreeRecord(record);
    }
    Throw(env, status, kRecreateMessage, sysErr);
    return 0;
  }
  process_log("Successfully recreated process [%s]\n", record->pid);
  return process_ConvertPointerTo64(record);
}

NP_EXPORT jlong JNICALL Java_tolvane_management_nativ_process_UnixProcessGlue_createSelf(JNIEnv* env,
                                                                                         jclass) {
  int32_t sysErr = 0;
  TraceScope trace("UnixProcessGlue_createSelf()");
  ProcessRecord* record = unix_AllocateProcessRecord();
  if (record == nullptr) {
    Throw(env, PROC_SYSTEM_ERR, kCreateSelfMessage, 0);
    return 0;
  }
  snprintf(record->pid, sizeof record->pid, "%d", linux_getpid());
  const int32_t status = unix_AdoptProcess(record, &sysErr);
  if (status != PROC_SUCCESS) {
    process_log("Recreation of self failure.  Therefore deallocating process structure at: [0x%x]\n",
                Low32(record));
    FreeRecord(record);
    Throw(env, status, kCreateSelfMessage, sysErr);
    return 0;
  }
  return process_ConvertPointerTo64(record);
}

NP_EXPORT jstring JNICALL Java_tolvane_management_nativ_process_UnixProcessGlue_id(JNIEnv* env, jclass,
                                                                                   jlong handle) {
  ProcessRecord* record = RecordOf(handle);
  TraceScope trace("UnixProcessGlue_id()");
  if (NoRecord(env, record, kIdMessage)) return nullptr;
  char text[kPidBufferSize];
  if (process_stringConverterToUTF8(text, record->pid, sizeof text) == nullptr) {
    process_boundedCopy(text, record->pid, sizeof text);
  }
  return env->NewStringUTF(text);
}

NP_EXPORT void JNICALL
Java_tolvane_management_nativ_process_UnixProcessGlue_waitForTermination(JNIEnv* env, jclass, jlong handle) {
  WaitForTermination(env, handle, false, -1);
}

NP_EXPORT void JNICALL Java_tolvane_management_nativ_process_UnixProcessGlue_waitForTerminationWithTimeout(
    JNIEnv* env, jclass, jlong handle, jint timeoutSeconds) {
  WaitForTermination(env, handle, true, timeoutSeconds);
}

NP_EXPORT jint JNICALL Java_tolvane_management_nativ_process_UnixProcessGlue_ping(JNIEnv* env, jclass,
                                                                                  jlong handle) {
  ProcessRecord* record = RecordOf(handle);
  int32_t sysErr = 0;
  TraceScope trace("UnixProcessGlue_ping()");
  if (NoRecord(env, record, kPingMessage)) return 0;
  if (StateOf(record) == 0) return 0;  // known to have ended: no system call
  const int32_t status = unix_PingProcess(record, &sysErr);
  if (status != PROC_SUCCESS) {
    Throw(env, status, kPingMessage, sysErr);
    return 0;
  }
  return StateOf(record);
}

NP_EXPORT void JNICALL Java_tolvane_management_nativ_process_UnixProcessGlue_stop(JNIEnv* env, jclass,
                                                                                  jlong handle) {
  ProcessRecord* record = RecordOf(handle);
  int32_t sysErr = 0;
  TraceScope trace("UnixProcessGlue_stop()");
  if (NoRecord(env, record, kStopMessage)) return;
  const int32_t state = StateOf(record);
  process_log("Trying to stop process (PID): [%s].  Process state is: [%d]\n", record->pid, state);
  if (state == 0) return;  // stopping a process known to have ended does nothing
  const int32_t status = unix_StopProcess(record, &sysErr);
  if (status != PROC_SUCCESS) Throw(env, status, kStopMessage, sysErr);
}

NP_EXPORT void JNICALL Java_tolvane_management_nativ_process_UnixProcessGlue_kill(JNIEnv* env, jclass,
                                                                                  jlong handle) {
  ProcessRecord* record = RecordOf(handle);
  int32_t sysErr = 0;
  TraceScope trace("UnixProcessGlue_kill()");
  if (NoRecord(env, record, kKillMessage)) return;
  process_log("Trying to kill process (PID): [%s].  Process state is: [%d]\n", record->pid, StateOf(record));
  const int32_t status = unix_KillProcess(record, &sysErr);
  if (status != PROC_SUCCESS) Throw(env, status, kKillMessage, sysErr);
}

NP_EXPORT jint JNICALL Java_tolvane_management_nativ_process_UnixProcessGlue_getExitCode(JNIEnv* env, jclass,
                                                                                         jlong handle) {
  ProcessRecord* record = RecordOf(handle);
  int32_t sysErr = 0;
  TraceScope trace("UnixProcessGlue_getExitCode()");
  if (NoRecord(env, record, kExitCodeMessage)) return 0;
  if (StateOf(record) != 0) {
    const int32_t status = unix_GetProcessExitCode(record, &sysErr);
    if (status != PROC_SUCCESS) {
      Throw(env, status, kExitCodeMessage, sysErr);
      return 0;
    }
  }
  // A thread still inside a wait may yet be the one that collects the
  // status: answer only once every waiter has left.
  while (WaitersOf(record) != 0) sleep(kWaiterPollSeconds);
  return ExitCodeOf(record);
}

NP_EXPORT void JNICALL Java_tolvane_management_nativ_process_UnixProcessGlue_done(JNIEnv*, jclass,
                                                                                  jlong handle) {
  ProcessRecord* record = RecordOf(handle);
  TraceScope trace("UnixProcessGlue_done()");
  if (record == nullptr) return;
  process_log("Deallocating data at: [0x%x], for process: [%s]\n", Low32(record), record->pid);
  FreeRecord(record);
}

NP_EXPORT void JNICALL Java_tolvane_management_nativ_process_UnixProcessGlue_pokeVMThreadDump(JNIEnv* env,
                                                                                              jclass,
                                                                                              jlong handle) {
  ProcessRecord* record = RecordOf(handle);
  int32_t sysErr = 0;
  TraceScope trace("UnixProcessGlue_pokeVMThreadDump()");
  if (NoRecord(env, record, kThreadDumpMessage)) return;
  const int32_t status = unix_GenerateJVMThreadDump(record, &sysErr);
  if (status != PROC_SUCCESS) Throw(env, status, kThreadDumpMessage, sysErr);
}

// ---------------------------------------------------------------------------
// Identity of the current process: user, group and home directory, and
// changing the user or group (the whole JVM changes with it).

namespace {

constexpr size_t kIdentityNameSize = 1024;
constexpr size_t kHomeDirectorySize = 12288;
constexpr size_t kIdentityMessageSize = 1024;

struct StatusMessage {
  int32_t status;
  const char* text;  // may hold one "%s", the place of the user or group name
};

// The message a failure of one method throws, by status.
struct MessageTable {
  std::span<const StatusMessage> byStatus;
  const char* otherwise;
};

constexpr std::array<StatusMessage, 3> kGetUserMessages = {{
    {PROC_OUT_OF_MEMORY, "Failed to allocate enough memory to return the username string."},
    {PROC_INVALID_USERNAME, "An invalid passwd structure was obtained from the OS."},
    {PROC_OUT_OF_FILE_HANDLES, "Too many file handles are currently open.  Cannot access OS user registry."},
}};
constexpr std::array<StatusMessage, 3> kGetGroupMessages = {{
    {PROC_OUT_OF_MEMORY, "Failed to allocate enough memory to return the username string."},
    {PROC_INVALID_GROUP, "An invalid group structure was obtained from the OS."},
    {PROC_OUT_OF_FILE_HANDLES, "Too many file handles are currently open.  Cannot access OS group registry."},
}};
constexpr char kGetIdOtherwise[] =
    "An error occurred during the retrieval of the current effective user id.  Refer to the OS ERRNO table.";
constexpr std::array<StatusMessage, 3> kGetHomeMessages = {{
    {PROC_OUT_OF_MEMORY, "Failed to allocate enough memory to return the username string."},
    {PROC_INVALID_USERNAME, "An invalid passwd structure was obtained from the OS."},
    {PROC_OUT_OF_FILE_HANDLES, "Too many file handles are currently open.  Cannot access OS user registry."},
}};
constexpr char kGetHomeOtherwise[] =
    "An error occurred during the retrieval of the current effective user id, so home directory could not "
    "be obtained.  Refer to the OS ERRNO table.";

constexpr std::array<StatusMessage, 4> kSetUserMessages = {{
    {PROC_ACCESS_DENIED,
     "The operating system would not allow assignment of the process to user: [%s].  Access Denied.\n"},
    {PROC_OUT_OF_MEMORY, "Failed to allocate enough memory to obtain the passwd structure."},
    {PROC_INVALID_USERNAME,
     "The operating system would not allow assignment of the process to user: [%s].  The user does not "
     "exist in the OS group registry\n"},
    {PROC_OUT_OF_FILE_HANDLES, "Too many file handles are currently open.  Cannot access OS group registry."},
}};
constexpr std::array<StatusMessage, 4> kSetGroupMessages = {{
    {PROC_ACCESS_DENIED,
     "The operating system would not allow assignment of the process to group: [%s].  Access Denied.\n"},
    {PROC_OUT_OF_MEMORY, "Failed to allocate enough memory to obtain the group structure."},
    {PROC_INVALID_GROUP,
     "The operating system would not allow assignment of the process to group: [%s].  The group does not "
     "exist in the OS group registry\n"},
    {PROC_OUT_OF_FILE_HANDLES, "Too many file handles are currently open.  Cannot access OS group registry."},
}};
constexpr char kSetIdOtherwise[] =
    "An error occurred during the setting of the current effective group id.  Refer to the OS ERRNO table.";

constexpr MessageTable kGetUserTable{kGetUserMessages, kGetIdOtherwise};
constexpr MessageTable kGetGroupTable{kGetGroupMessages, kGetIdOtherwise};
constexpr MessageTable kGetHomeTable{kGetHomeMessages, kGetHomeOtherwise};
constexpr MessageTable kSetUserTable{kSetUserMessages, kSetIdOtherwise};
constexpr MessageTable kSetGroupTable{kSetGroupMessages, kSetIdOtherwise};

const char* MessageFor(const MessageTable& table, int32_t status) {
  for (const StatusMessage& entry : table.byStatus) {
    if (entry.status == status) return entry.text;
  }
  return table.otherwise;
}

// Puts `text` into the message buffer with `name` in place of its "%s". The
// name is only ever data: it never reaches a format of its own, so a name
// holding "%" is quoted as it is. The result is cut to the buffer.
void ComposeMessage(std::span<char, kIdentityMessageSize> message, const char* text, const char* name) {
  const char* placeholder = name != nullptr ? strstr(text, "%s") : nullptr;
  if (placeholder == nullptr) {
    process_boundedCopy(message.data(), text, message.size());
    return;
  }
  snprintf(message.data(), message.size(), "%.*s%s%s", static_cast<int>(placeholder - text), text, name,
           placeholder + 2);
  message[message.size() - 1] = '\0';
}

void ThrowIdentityFailure(JNIEnv* env, const MessageTable& table, int32_t status, int32_t sysErr,
                          const char* name) {
  std::array<char, kIdentityMessageSize> message{};
  ComposeMessage(message, MessageFor(table, status), name);
  ThrowException(env, status, message.data(), sysErr);
}

// A setter's name in the native codepage; true when it could not be had and
// the call ends. A name that holds an unpaired surrogate or a NUL names no
// user or group (`notFound`, quoted with U+FFFD in their place); without
// memory the table's message for it.
bool RefusedName(JNIEnv* env, jstring java, std::span<char, kIdentityNameSize> name,
                 const MessageTable& table, int32_t notFound) {
  const int problem = process_JStringToNative(env, name.data(), java, name.size(), true);
  if (problem == 0 || env->ExceptionCheck()) return problem != 0;
  std::array<char, kIdentityNameSize> shown{};
  if (problem == EILSEQ) process_JStringToNative(env, shown.data(), java, shown.size(), false);
  if (env->ExceptionCheck()) return true;
  const int32_t status = problem == EILSEQ ? notFound : PROC_OUT_OF_MEMORY;
  ThrowIdentityFailure(env, table, status, problem, shown.data());
  return true;
}

// A setter's null argument: the core is not asked at all.
void ThrowNullName(JNIEnv* env, const char* text) {
  std::array<char, kIdentityMessageSize> message{};
  process_boundedCopy(message.data(), text, message.size());
  ThrowException(env, PROC_SYSTEM_ERR, message.data(), 0);
}

}  // namespace

namespace {

// One reader of the current identity as Java calls it: the core's reader,
// the trace lines of its outcome (the text, or the status and sysErr) and the
// messages of its failures.
struct IdentityReader {
  const char* scope;
  int32_t (*read)(char* dest, uint64_t size, int32_t* sysErr);
  const char* success;
  const char* failure;
  const MessageTable& messages;
};

constexpr IdentityReader kUserReader{
    "UnixProcessGlue_getCurrentProcessUser()", unix_getUser,
    "Successfully obtained the username as a UTF-8 string.  String contents: [%s]\n",
    "Failed to obtain the process current effective user as a string.  Result was: [%d].  sysErr was: "
    "[%d]\n",
    kGetUserTable};
constexpr IdentityReader kGroupReader{
    "UnixProcessGlue_getCurrentProcessGroup()", unix_getGroup,
    "Successfully obtained the username as a UTF-8 string.  String contents: [%s]\n",
    "Failed to obtain the process current effective group as a string.  Result was: [%d].  sysErr was: "
    "[%d]\n",
    kGetGroupTable};
constexpr IdentityReader kHomeReader{
    "UnixProcessGlue_getCurrentProcessUserOSHomeDir()", unix_getUserHomeDirectory,
    "Successfully obtained the home directory the process current user as directory (in UTF-8): [%s]\n",
    "Failed to obtain the process current effective user's home directory as a string.  Result was: [%d].  "
    "sysErr was: [%d]\n",
    kGetHomeTable};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
template <size_t Size>
jstring ReadIdentity(JNIEnv* env, const IdentityReader& reader) {
  const TraceScope trace(reader.scope);
  std::array<char, Size> text{};
  int32_t sysErr = 0;
  const int32_t status = reader.read(text.data(), text.size(), &sysErr);
  if (status == PROC_SUCCESS) {
    process_log(reader.success, text.data());
    return process_NewStringFromUtf8(env, text.data());
  }
  process_log(reader.failure, status, sysErr);
  ThrowIdentityFailure(env, reader.messages, status, sysErr, nullptr);
  return nullptr;
}
#pragma GCC diagnostic pop

}  // namespace

NP_EXPORT jstring JNICALL
Java_tolvane_management_nativ_process_UnixProcessGlue_getCurrentProcessUser(JNIEnv* env, jclass) {
  return ReadIdentity<kIdentityNameSize>(env, kUserReader);
}

NP_EXPORT jstring JNICALL
Java_tolvane_management_nativ_process_UnixProcessGlue_getCurrentProcessGroup(JNIEnv* env, jclass) {
  return ReadIdentity<kIdentityNameSize>(env, kGroupReader);
}

NP_EXPORT jstring JNICALL
Java_tolvane_management_nativ_process_UnixProcessGlue_getCurrentProcessUserOSHomeDir(JNIEnv* env, jclass) {
  return ReadIdentity<kHomeDirectorySize>(env, kHomeReader);
}

namespace {

// One setter of the current identity as Java calls it, like IdentityReader.
struct IdentitySetter {
  const char* scope;
  int32_t (*set)(const char* name, int32_t* sysErr);
  const char* nullName;
  int32_t notFound;
  const char* success;  // the name
  const char* failure;  // the name, status, sysErr
  const MessageTable& messages;
};

constexpr IdentitySetter kUserSetter{
    "UnixProcessGlue_setCurrentProcessUser()",
    unix_setUser,
    "A NULL java string was passed in for user name.  This is invalid.",
    PROC_INVALID_USERNAME,
    "Successfully set the process user to: [%s]\n",
    "Failed to set the process current effective user to [%s].  Result was: [%d].  sysErr was: [%d]\n",
    kSetUserTable};
constexpr IdentitySetter kGroupSetter{
    "UnixProcessGlue_setCurrentProcessGroup()",
    unix_setGroup,
    "A NULL java string was passed in for group name.  This is invalid.",
    PROC_INVALID_GROUP,
    "Successfully set the process group to: [%s]\n",
    "Failed to set the process current effective group to [%s].  Result was: [%d].  sysErr was: [%d]\n",
    kSetGroupTable};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void SetIdentity(JNIEnv* env, const IdentitySetter& setter, jstring text) {
  const TraceScope trace(setter.scope);
  if (text == nullptr) {
    ThrowNullName(env, setter.nullName);
    return;
  }
  std::array<char, kIdentityNameSize> name{};
  // The JVM could not hand the text over (out of memory): its error is on
  // the way to Java, and an empty name must not be looked up in its place.
  if (RefusedName(env, text, name, setter.messages, setter.notFound)) return;
  int32_t sysErr = 0;
  const int32_t status = setter.set(name.data(), &sysErr);
  if (status == PROC_SUCCESS) {
    process_log(setter.success, name.data());
    return;
  }
  process_log(setter.failure, name.data(), status, sysErr);
  ThrowIdentityFailure(env, setter.messages, status, sysErr, name.data());
}
#pragma GCC diagnostic pop

}  // namespace

NP_EXPORT void JNICALL Java_tolvane_management_nativ_process_UnixProcessGlue_setCurrentProcessUser(
    JNIEnv* env, jclass, jstring user) {
  SetIdentity(env, kUserSetter, user);
}

NP_EXPORT void JNICALL Java_tolvane_management_nativ_process_UnixProcessGlue_setCurrentProcessGroup(
    JNIEnv* env, jclass, jstring group) {
  SetIdentity(env, kGroupSetter, group);
}
