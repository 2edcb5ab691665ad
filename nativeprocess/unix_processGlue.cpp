// JNI natives of tolvane.management.nativ.process.UnixProcessGlue, and the
// library's load hook.
#include <jni.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <span>

#include "../common/export.h"
#include "process_helper.h"
#include "unix_process.h"
#include "unix_process_logger.h"
#include "unix_process_strutil.h"

NP_EXPORT jint JNI_OnLoad(JavaVM* vm, void* /*reserved*/) {
  process_log_init_dbg(vm);
  return JNI_VERSION_1_2;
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

// A setter's null argument: the core is not asked at all.
void ThrowNullName(JNIEnv* env, const char* text) {
  std::array<char, kIdentityMessageSize> message{};
  process_boundedCopy(message.data(), text, message.size());
  ThrowException(env, PROC_SYSTEM_ERR, message.data(), 0);
}

}  // namespace

NP_EXPORT jstring JNICALL
Java_tolvane_management_nativ_process_UnixProcessGlue_getCurrentProcessUser(JNIEnv* env, jclass) {
  TraceScope trace("UnixProcessGlue_getCurrentProcessUser()");
  std::array<char, kIdentityNameSize> name{};
  int32_t sysErr = 0;
  const int32_t status = unix_getUser(name.data(), name.size(), &sysErr);
  if (status == PROC_SUCCESS) {
    process_log("Successfully obtained the username as a UTF-8 string.  String contents: [%s]\n",
                name.data());
    return env->NewStringUTF(name.data());
  }
  process_log(
      "Failed to obtain the process current effective user as a string.  Result was: [%d].  sysErr was: "
      "[%d]\n",
      status, sysErr);
  ThrowIdentityFailure(env, kGetUserTable, status, sysErr, nullptr);
  return nullptr;
}

NP_EXPORT jstring JNICALL
Java_tolvane_management_nativ_process_UnixProcessGlue_getCurrentProcessGroup(JNIEnv* env, jclass) {
  TraceScope trace("UnixProcessGlue_getCurrentProcessGroup()");
  std::array<char, kIdentityNameSize> name{};
  int32_t sysErr = 0;
  const int32_t status = unix_getGroup(name.data(), name.size(), &sysErr);
  if (status == PROC_SUCCESS) {
    process_log("Successfully obtained the username as a UTF-8 string.  String contents: [%s]\n",
                name.data());
    return env->NewStringUTF(name.data());
  }
  process_log(
      "Failed to obtain the process current effective group as a string.  Result was: [%d].  sysErr was: "
      "[%d]\n",
      status, sysErr);
  ThrowIdentityFailure(env, kGetGroupTable, status, sysErr, nullptr);
  return nullptr;
}

NP_EXPORT jstring JNICALL
Java_tolvane_management_nativ_process_UnixProcessGlue_getCurrentProcessUserOSHomeDir(JNIEnv* env, jclass) {
  TraceScope trace("UnixProcessGlue_getCurrentProcessUserOSHomeDir()");
  std::array<char, kHomeDirectorySize> directory{};
  int32_t sysErr = 0;
  const int32_t status = unix_getUserHomeDirectory(directory.data(), directory.size(), &sysErr);
  if (status == PROC_SUCCESS) {
    process_log(
        "Successfully obtained the home directory the process current user as directory (in UTF-8): [%s]\n",
        directory.data());
    return env->NewStringUTF(directory.data());
  }
  process_log(
      "Failed to obtain the process current effective user's home directory as a string.  Result was: [%d].  "
      "sysErr was: [%d]\n",
      status, sysErr);
  ThrowIdentityFailure(env, kGetHomeTable, status, sysErr, nullptr);
  return nullptr;
}

NP_EXPORT void JNICALL Java_tolvane_management_nativ_process_UnixProcessGlue_setCurrentProcessUser(
    JNIEnv* env, jclass, jstring user) {
  TraceScope trace("UnixProcessGlue_setCurrentProcessUser()");
  if (user == nullptr) {
    ThrowNullName(env, "A NULL java string was passed in for user name.  This is invalid.");
    return;
  }
  std::array<char, kIdentityNameSize> name{};
  process_GetNativeStringFromJString(env, name.data(), user, name.size());
  // The JVM could not hand the text over (out of memory): its error is on
  // the way to Java, and an empty name must not be looked up in its place.
  if (env->ExceptionCheck()) return;
  int32_t sysErr = 0;
  const int32_t status = unix_setUser(name.data(), &sysErr);
  if (status == PROC_SUCCESS) {
    process_log("Successfully set the process user to: [%s]\n", name.data());
    return;
  }
  process_log(
      "Failed to set the process current effective user to [%s].  Result was: [%d].  sysErr was: [%d]\n",
      name.data(), status, sysErr);
  ThrowIdentityFailure(env, kSetUserTable, status, sysErr, name.data());
}

NP_EXPORT void JNICALL Java_tolvane_management_nativ_process_UnixProcessGlue_setCurrentProcessGroup(
    JNIEnv* env, jclass, jstring group) {
  TraceScope trace("UnixProcessGlue_setCurrentProcessGroup()");
  if (group == nullptr) {
    ThrowNullName(env, "A NULL java string was passed in for group name.  This is invalid.");
    return;
  }
  std::array<char, kIdentityNameSize> name{};
  process_GetNativeStringFromJString(env, name.data(), group, name.size());
  if (env->ExceptionCheck()) return;  // as in setCurrentProcessUser
  int32_t sysErr = 0;
  const int32_t status = unix_setGroup(name.data(), &sysErr);
  if (status == PROC_SUCCESS) {
    process_log("Successfully set the process group to: [%s]\n", name.data());
    return;
  }
  process_log(
      "Failed to set the process current effective group to [%s].  Result was: [%d].  sysErr was: [%d]\n",
      name.data(), status, sysErr);
  ThrowIdentityFailure(env, kSetGroupTable, status, sysErr, name.data());
}
