// Test-only natives of tolvane.testing.ProcessHooks: give a test JVM another
// user, make it a subreaper, and collect a child that no Java object owns.
// Never shipped.
#include <grp.h>
#include <jni.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern "C" {

// Drops the whole JVM (every thread) to the user and its primary group; 0 or
// the errno of the step that failed.
JNIEXPORT jint JNICALL Java_tolvane_testing_ProcessHooks_becomeUser(JNIEnv* env, jclass, jstring name) {
  const char* user = env->GetStringUTFChars(name, nullptr);
  if (user == nullptr) return ENOMEM;
  const passwd* pw = getpwnam(user);
  env->ReleaseStringUTFChars(name, user);
  if (pw == nullptr) return ENOENT;
  if (setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) return errno;
  return 0;
}

JNIEXPORT jint JNICALL Java_tolvane_testing_ProcessHooks_becomeSubreaper(JNIEnv*, jclass) {
  return prctl(PR_SET_CHILD_SUBREAPER, 1) == 0 ? 0 : errno;
}

// Blocks until the child ends; its raw wait status, or -errno.
JNIEXPORT jint JNICALL Java_tolvane_testing_ProcessHooks_reap(JNIEnv*, jclass, jint pid) {
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, 0);
  } while (r == -1 && errno == EINTR);
  return r == pid ? status : -errno;
}

}  // extern "C"

extern "C" {

// Collects any ended child without blocking: its id, 0 when none has ended,
// or -errno (-ECHILD when there is no child at all).
JNIEXPORT jint JNICALL Java_tolvane_testing_ProcessHooks_reapAnyNow(JNIEnv*, jclass) {
  pid_t r;
  do {
    r = waitpid(-1, nullptr, WNOHANG);
  } while (r == -1 && errno == EINTR);
  return r >= 0 ? r : -errno;
}

}  // extern "C"

extern "C" {

// Sets SIGCHLD to be ignored (the kernel then collects every ended child at
// once) or back to its default; 0 or the errno.
JNIEXPORT jint JNICALL Java_tolvane_testing_ProcessHooks_ignoreChildSignal(JNIEnv*, jclass, jboolean ignore) {
  struct sigaction action {};
  action.sa_handler = ignore ? SIG_IGN : SIG_DFL;
  sigemptyset(&action.sa_mask);
  return sigaction(SIGCHLD, &action, nullptr) == 0 ? 0 : errno;
}

}  // extern "C"
