// JNI natives of tolvane.management.nativ.process.CgroupGlue: the few file
// operations the control-group manager makes, each with the errno the system
// gave (a Java exception of the file API carries only its text).
#include <fcntl.h>
#include <jni.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/export.h"
#include "common/sys_calls.h"
#include "jni/process_helper.h"

#define CGROUP_GLUE(name) Java_tolvane_management_nativ_process_CgroupGlue_##name

namespace {

constexpr size_t kPathSize = 4096;

// A Java string as the system's text in `buffer`: 0, or the errno of the
// conversion (its exception cleared: the caller answers with the errno).
template <size_t N>
int TextOf(JNIEnv* env, jstring text, char (&buffer)[N]) {
  if (text == nullptr) return EINVAL;
  const int problem = process_JStringToNative(env, buffer, text, N, true);
  if (problem != 0 && env->ExceptionCheck()) env->ExceptionClear();
  return problem;
}

}  // namespace

// mkdir(path, 0755): 0 or -errno.
NP_EXPORT jint JNICALL CGROUP_GLUE(makeDirectory)(JNIEnv* env, jclass, jstring path) {
  char name[kPathSize];
  if (const int problem = TextOf(env, path, name); problem != 0) return -problem;
  return mkdir(name, 0755) == 0 ? 0 : -errno;
}

// rmdir(path): 0 or -errno (EBUSY while the group holds a process).
NP_EXPORT jint JNICALL CGROUP_GLUE(removeDirectory)(JNIEnv* env, jclass, jstring path) {
  char name[kPathSize];
  if (const int problem = TextOf(env, path, name); problem != 0) return -problem;
  return rmdir(name) == 0 ? 0 : -errno;
}

// Writes `text` to the existing file `path` in one write, as a control file
// wants it: 0 or -errno (the kernel's answer to the value comes from write).
NP_EXPORT jint JNICALL CGROUP_GLUE(writeFile)(JNIEnv* env, jclass, jstring path, jstring text) {
  char name[kPathSize];
  char value[256];
  if (const int problem = TextOf(env, path, name); problem != 0) return -problem;
  if (const int problem = TextOf(env, text, value); problem != 0) return -problem;
  UniqueFd fd(RetryOnEintr([&] { return open(name, O_WRONLY | O_CLOEXEC); }));
  if (fd.fd == -1) return -errno;
  const size_t length = strlen(value);
  const ssize_t written = RetryOnEintr([&] { return write(fd.fd, value, length); });
  if (written == -1) return -errno;
  return static_cast<size_t>(written) == length ? 0 : -EIO;
}
