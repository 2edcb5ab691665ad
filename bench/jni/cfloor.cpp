// Bench-only natives of tolvane.bench.CFloor: the cheapest ways C has to start
// /bin/true and reap it, run from inside the JVM under measurement. They show
// what a start costs at that JVM's size before any library adds its own work.
// Also the malloc statistics of the footprint pass. Never shipped.
#include <jni.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace {

char kTrue[] = "/bin/true";
char* kArgv[] = {kTrue, nullptr};

// The wait status of pid, or -1 when it cannot be collected.
jint Reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

extern "C" {

// posix_spawn: glibc starts the child with clone(CLONE_VM | CLONE_VFORK), so
// the cost does not grow with the parent's memory.
JNIEXPORT jint JNICALL Java_tolvane_bench_CFloor_posixSpawn(JNIEnv*, jclass) {
  pid_t pid = 0;
  if (posix_spawn(&pid, kTrue, nullptr, nullptr, kArgv, environ) != 0) return -1;
  return Reap(pid);
}

// fork + execv: the child gets a copy of the parent's page tables, so the cost
// grows with the resident size of the JVM.
JNIEXPORT jint JNICALL Java_tolvane_bench_CFloor_forkExec(JNIEnv*, jclass) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    execv(kTrue, kArgv);
    _exit(127);
  }
  return Reap(pid);
}

// Bytes that the C library's malloc has handed out and not had back, in all
// arenas: what a leak in native code adds to, unlike the resident size,
// which also keeps what freed blocks leave behind in the arenas.
JNIEXPORT jlong JNICALL Java_tolvane_bench_CFloor_mallocInUse(JNIEnv*, jclass) {
  return static_cast<jlong>(mallinfo2().uordblks);
}

// User+system CPU of this process (all its threads) into times[0] and of its
// waited-for children into times[1], in nanoseconds: what a start costs the
// machine beyond its wall time. 0, or -1 when getrusage fails.
JNIEXPORT jint JNICALL Java_tolvane_bench_CFloor_cpuNanos(JNIEnv* env, jclass, jlongArray times) {
  jlong both[2] = {0, 0};
  constexpr int kWho[2] = {RUSAGE_SELF, RUSAGE_CHILDREN};
  for (int i = 0; i < 2; i++) {
    rusage u{};
    if (getrusage(kWho[i], &u) != 0) return -1;
    both[i] = (static_cast<jlong>(u.ru_utime.tv_sec) + u.ru_stime.tv_sec) * 1000000000LL +
              (static_cast<jlong>(u.ru_utime.tv_usec) + u.ru_stime.tv_usec) * 1000LL;
  }
  env->SetLongArrayRegion(times, 0, 2, both);
  return 0;
}

}  // extern "C"
