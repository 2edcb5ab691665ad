// Fault-injection shim: preloaded (LD_PRELOAD) in front of the C library by
// the fault tests only, never linked into anything that ships. Every wrapped
// function passes straight through to the C library until a test arms it
// (fault_shim.h); then its chosen call fails with the chosen errno, exactly as
// the system would report that failure.
//
// The wrappers must work inside a JVM (hundreds of threads calling malloc and
// read) and between fork and exec, so they take no lock and allocate nothing:
// the plans and counters are plain words updated with atomics, kept in one
// anonymous shared mapping that forked children inherit.
#define _GNU_SOURCE
#include "fault_shim.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <iconv.h>
#include <link.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <stdarg.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Default visibility lets these definitions take the place of the C library's functions of the
// same name, and lets the tests find the controls with dlsym(RTLD_DEFAULT, ...).
#define EXPORT __attribute__((visibility("default")))

// The C library's own allocator entry points: calling them needs no dlsym,
// which itself may allocate.
extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t n, size_t size);
extern void* __libc_realloc(void* p, size_t size);
extern void __libc_free(void* p);

// clang-format off
#define FAULT_FUNCTIONS(X) \
  X(malloc) X(calloc) X(realloc) X(strdup) X(fork) X(clone) \
  X(pipe) X(pipe2) X(read) X(write) X(open) X(openat) \
  X(dup2) X(select) X(ppoll) X(waitpid) X(kill) X(execve) \
  X(execvp) X(pthread_create) X(iconv_open) X(getpwnam_r) X(getgrnam_r) X(getpwuid_r) \
  X(getgrgid_r) X(getpwnam) X(getgrnam) X(setgroups) X(initgroups) X(setgid) \
  X(setuid) X(setpgid) X(chdir) X(nice) X(pidfd_open) X(clone3)
// clang-format on

enum {
// The function list is expanded once into these slot numbers and once into kSlotNames, so index
// and name stay in step. The wrappers paste the same name into SLOT_, so a newly wrapped function
// needs an entry in the list as well as its wrapper.
#define SLOT_ID(name) SLOT_##name,
  FAULT_FUNCTIONS(SLOT_ID)
#undef SLOT_ID
      SLOT_COUNT
};

static const char* const kSlotNames[SLOT_COUNT] = {
#define SLOT_NAME(name) #name,
    FAULT_FUNCTIONS(SLOT_NAME)
#undef SLOT_NAME
};

// What one wrapped function needs to decide a call: the plan, who armed it (thread, process, fork
// depth), the accepted caller range and two counters. Both counters start again from zero when the
// function is armed. Calls are counted only while it is armed and only if they match the plan.
struct slot {
  int armed;
  struct fault_plan plan;
  pthread_t thread;
  pid_t armPid;
  int armDepth;
  uintptr_t lo, hi;  // caller range; lo == hi == 0 for any caller
  long calls;
  long injected;
};

// Because the mapping is shared, a failure struck in a forked child raises the same counter that
// the parent reads afterwards.
static struct slot* slots;  // in the shared mapping

// How many forks (through this shim) lie between this process and the first
// one that loaded the shim; private to each process.
static int forkDepth;
// Used when mmap fails. Static storage is zero, so nothing is armed, but a fork then gets its own
// copy and a child's counts no longer reach the parent.
static struct slot fallbackSlots[SLOT_COUNT];

static void MapSlots(void) {
  void* shared =
      mmap(NULL, sizeof(struct slot) * SLOT_COUNT, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  struct slot* s = shared == MAP_FAILED ? fallbackSlots : (struct slot*)shared;
  // The release store pairs with the acquire load in Slot, so a thread that sees the pointer can
  // use the slots behind it.
  __atomic_store_n(&slots, s, __ATOMIC_RELEASE);
}

// Runs at load time and again from fault_arm and fault_reset, which may come first. The null test
// keeps an existing mapping, so plans and counts survive the repeated call.
__attribute__((constructor)) static void ShimInit(void) {
  if (__atomic_load_n(&slots, __ATOMIC_ACQUIRE) == NULL) MapSlots();
}

// Until the constructor ran (a wrapper called by an earlier constructor),
// nothing is armed.
static struct slot* Slot(int id) {
  struct slot* s = __atomic_load_n(&slots, __ATOMIC_ACQUIRE);
  return s == NULL ? NULL : &s[id];
}

// Address range of the loaded object that holds `address`.
struct range_search {
  uintptr_t address, lo, hi;
};

// Callback for dl_iterate_phdr; a non-zero return ends the walk. The range spans from the lowest
// to the highest loaded segment, gaps included: with load address 0x7000 and segments at 0 (size
// 0x1000) and 0x2000 (size 0x500), it is 0x7000 up to but not including 0x9500.
static int FindObject(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  struct range_search* search = data;
  uintptr_t lo = UINTPTR_MAX, hi = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)* ph = &info->dlpi_phdr[i];
    if (ph->p_type != PT_LOAD) continue;
    const uintptr_t start = info->dlpi_addr + ph->p_vaddr;
    if (start < lo) lo = start;
    if (start + ph->p_memsz > hi) hi = start + ph->p_memsz;
  }
  if (search->address >= lo && search->address < hi) {
    search->lo = lo;
    search->hi = hi;
    return 1;
  }
  return 0;
}

// Returns -1 when no loaded object holds the address, and then leaves lo and hi as they were.
static int ObjectRange(const void* address, uintptr_t* lo, uintptr_t* hi) {
  struct range_search search = {(uintptr_t)address, 0, 0};
  if (dl_iterate_phdr(FindObject, &search) == 0) return -1;
  *lo = search.lo;
  *hi = search.hi;
  return 0;
}

// Tells whether a call falls under the plan: thread first, then process, then caller. A call that
// fails one of these tests is not counted either, so nth refers to matching calls alone.
static int Matches(const struct slot* s, const void* caller) {
  if (!s->plan.anyThread && !pthread_equal(pthread_self(), s->thread)) return 0;
  if (s->plan.where != FAULT_ANYWHERE) {
    const int inArmingProcess = getpid() == s->armPid;
    // Forks since arming: 0 in the arming process, 1 in its child, 2 in a grandchild. Arming at
    // depth 1 makes that process the new zero point. Only the fork wrapper raises forkDepth; a
    // child made by clone keeps the depth of its creator.
    const int depth = forkDepth - s->armDepth;
    switch (s->plan.where) {
      case FAULT_PARENT:
        if (!inArmingProcess) return 0;
        break;
      case FAULT_CHILD:
        if (inArmingProcess) return 0;
        break;
      case FAULT_FIRST_CHILD:
        if (inArmingProcess || depth != 1) return 0;
        break;
      // The remaining choice stands for grandchildren and deeper, hence a depth of at least 2.
      default:
        if (inArmingProcess || depth < 2) return 0;
        break;
    }
  }
  // The caller is a return address, compared with a half-open range; hi == 0 means that no range
  // was asked for.
  if (s->hi != 0 && ((uintptr_t)caller < s->lo || (uintptr_t)caller >= s->hi)) return 0;
  return 1;
}

// Counts a matching call; non-zero when this one is to fail. errno is left
// alone (getpid and pthread_self do not touch it).
static int Inject(int id, const void* caller) {
  struct slot* s = Slot(id);
  if (s == NULL || !__atomic_load_n(&s->armed, __ATOMIC_ACQUIRE) || !Matches(s, caller)) return 0;
  // The atomic increment gives concurrent calls different numbers, so two threads cannot both take
  // the nth place.
  const long n = __atomic_add_fetch(&s->calls, 1, __ATOMIC_ACQ_REL);
  // With nth 3 and count 2, calls 3 and 4 fail and call 5 passes, since 5 >= 3 + 2. A negative
  // count fails the nth call and those after it; an nth of 0 or less only counts.
  if (s->plan.nth <= 0 || n < s->plan.nth) return 0;
  if (s->plan.count >= 0 && n >= (long)s->plan.nth + s->plan.count) return 0;
  __atomic_add_fetch(&s->injected, 1, __ATOMIC_ACQ_REL);
  return 1;
}

// Use it only after Inject has returned non-zero for the same id: that proves the slots exist, and
// the result is not checked for NULL.
static struct slot* Plan(int id) { return Slot(id); }

// --- control ------------------------------------------------------------------

static int SlotId(const char* function) {
  if (function == NULL) return -1;
  // The 64-bit names share the slot of the plain ones, so a plan for open strikes whichever of the
  // two the caller was compiled to use, and their calls are counted together.
  if (strcmp(function, "open64") == 0) function = "open";
  if (strcmp(function, "openat64") == 0) function = "openat";
  for (int i = 0; i < SLOT_COUNT; ++i) {
    if (strcmp(kSlotNames[i], function) == 0) return i;
  }
  return -1;
}

EXPORT int fault_arm(const char* function, const struct fault_plan* plan) {
  ShimInit();
  const int id = SlotId(function);
  if (id < 0 || plan == NULL) return -1;
  struct slot* s = Slot(id);
  // The slot is disarmed before its fields change and armed again as the last step. A wrapper that
  // sees the final release store therefore also sees the new plan, range and zeroed counters.
  __atomic_store_n(&s->armed, 0, __ATOMIC_RELEASE);
  s->plan = *plan;
  s->thread = pthread_self();
  s->armPid = getpid();
  s->armDepth = forkDepth;
  s->lo = s->hi = 0;
  // An address outside the loaded objects makes arming fail, and the slot stays disarmed instead
  // of matching callers it was not meant for.
  if (plan->callerIn != NULL && ObjectRange(plan->callerIn, &s->lo, &s->hi) != 0) return -1;
  __atomic_store_n(&s->calls, 0, __ATOMIC_RELEASE);
  __atomic_store_n(&s->injected, 0, __ATOMIC_RELEASE);
  __atomic_store_n(&s->armed, 1, __ATOMIC_RELEASE);
  return 0;
}

// Disarms the whole table and clears the counters, so a test must read fault_injected before its
// guard is destroyed, as WithFault does inside the traced body.
EXPORT void fault_reset(void) {
  ShimInit();
  for (int i = 0; i < SLOT_COUNT; ++i) {
    struct slot* s = Slot(i);
    __atomic_store_n(&s->armed, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&s->calls, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&s->injected, 0, __ATOMIC_RELEASE);
  }
}

EXPORT long fault_calls(const char* function) {
  const int id = SlotId(function);
  // -1 means an unknown name or no slots yet, which keeps it apart from 0, a function whose calls
  // have not matched.
  return id < 0 || Slot(id) == NULL ? -1 : __atomic_load_n(&Slot(id)->calls, __ATOMIC_ACQUIRE);
}

EXPORT long fault_injected(const char* function) {
  const int id = SlotId(function);
  return id < 0 || Slot(id) == NULL ? -1 : __atomic_load_n(&Slot(id)->injected, __ATOMIC_ACQUIRE);
}

// --- heap accounting (per process, not shared) -----------------------------------
//
// Blocks are counted by the caller that allocated them, and remembered by
// address, so that their release counts wherever it comes from: a free in
// tail position returns straight to its caller's caller, which would hide
// the releasing library.

enum { kTrackSlots = 1 << 14 };
// Marks an entry whose block was freed. It cannot become NULL again, because NULL ends the search
// in Forget and would hide blocks stored further along the same probe chain.
#define TOMBSTONE ((void*)1)

static int heapTracking;
static pthread_t heapThread;
static uintptr_t heapLo, heapHi;
static long heapLive;
static void* tracked[kTrackSlots];

// Multiplying spreads neighbouring blocks over the table: address 0x10 gives index 14769 and 0x20
// gives 13154. The shift drops low bits that are the same for 16-byte aligned blocks.
static size_t TrackIndex(const void* p) { return ((uintptr_t)p >> 4) * 2654435761u % kTrackSlots; }

// Linear probing that claims the first NULL entry by compare-and-swap. Tombstones are not reused,
// so a tracking period has room for kTrackSlots blocks; once the table is used up, a further block
// is left out of heapLive.
static void Remember(void* p) {
  for (size_t i = TrackIndex(p), n = 0; n < kTrackSlots; i = (i + 1) % kTrackSlots, ++n) {
    void* expected = NULL;
    if (__atomic_compare_exchange_n(&tracked[i], &expected, p, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
      __atomic_add_fetch(&heapLive, 1, __ATOMIC_ACQ_REL);
      return;
    }
  }
}

static void Forget(void* p) {
  for (size_t i = TrackIndex(p), n = 0; n < kTrackSlots; i = (i + 1) % kTrackSlots, ++n) {
    void* seen = __atomic_load_n(&tracked[i], __ATOMIC_ACQUIRE);
    // An empty entry proves that the block was not recorded. Blocks allocated before tracking
    // began, or by another thread, thus end here without lowering the count.
    if (seen == NULL) return;
    if (seen == p &&
        __atomic_compare_exchange_n(&tracked[i], &seen, TOMBSTONE, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
      __atomic_sub_fetch(&heapLive, 1, __ATOMIC_ACQ_REL);
      return;
    }
  }
}

// Starts a new count, with tracking off while the table is cleared. NULL accepts any caller; an
// address in no loaded object leaves tracking off. Clearing also zeroes the live count, so read
// fault_heap_live first, as BlocksLeft does.
EXPORT void fault_heap_track(const void* callerIn) {
  __atomic_store_n(&heapTracking, 0, __ATOMIC_RELEASE);
  heapLo = heapHi = 0;
  for (size_t i = 0; i < kTrackSlots; ++i) __atomic_store_n(&tracked[i], NULL, __ATOMIC_RELEASE);
  __atomic_store_n(&heapLive, 0, __ATOMIC_RELEASE);
  if (callerIn != NULL && ObjectRange(callerIn, &heapLo, &heapHi) != 0) return;
  heapThread = pthread_self();
  __atomic_store_n(&heapTracking, 1, __ATOMIC_RELEASE);
}

EXPORT long fault_heap_live(void) { return __atomic_load_n(&heapLive, __ATOMIC_ACQUIRE); }

// Only allocations on the thread that started tracking count, while HeapFreed accepts a release
// from any thread, so a block handed to another thread and freed there is not reported as left.
static void HeapAllocated(const void* caller, void* p) {
  if (!__atomic_load_n(&heapTracking, __ATOMIC_ACQUIRE) || !pthread_equal(pthread_self(), heapThread)) return;
  if (heapHi != 0 && ((uintptr_t)caller < heapLo || (uintptr_t)caller >= heapHi)) return;
  Remember(p);
}

static void HeapFreed(void* p) {
  if (__atomic_load_n(&heapTracking, __ATOMIC_ACQUIRE)) Forget(p);
}

// --- wrappers -----------------------------------------------------------------------

#define CALLER __builtin_return_address(0)

// The next definition of `name` after this library; resolved once.
#define REAL(name)                                             \
  static __typeof__(&name) real_##name;                        \
  if (__atomic_load_n(&real_##name, __ATOMIC_ACQUIRE) == NULL) \
  __atomic_store_n(&real_##name, (__typeof__(&name))dlsym(RTLD_NEXT, #name), __ATOMIC_RELEASE)

// A delayed call sleeps (with the errno it came with) and goes on.
static void Delay(int ms) {
  const int saved = errno;
  struct timespec left = {ms / 1000, (long)(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) == -1 && errno == EINTR) {
  }
  errno = saved;
}

#define FAIL_WITH_ERRNO(id, value)             \
  do {                                         \
    if (Inject(SLOT_##id, CALLER)) {           \
      if (Plan(SLOT_##id)->plan.delayMs > 0) { \
        Delay(Plan(SLOT_##id)->plan.delayMs);  \
      } else {                                 \
        errno = Plan(SLOT_##id)->plan.error;   \
        return value;                          \
      }                                        \
    }                                          \
  } while (0)

EXPORT void* malloc(size_t size) {
  FAIL_WITH_ERRNO(malloc, NULL);
  void* p = __libc_malloc(size);
  if (p != NULL) HeapAllocated(CALLER, p);
  return p;
}

EXPORT void* calloc(size_t n, size_t size) {
  FAIL_WITH_ERRNO(calloc, NULL);
  void* p = __libc_calloc(n, size);
  if (p != NULL) HeapAllocated(CALLER, p);
  return p;
}

EXPORT void* realloc(void* old, size_t size) {
  FAIL_WITH_ERRNO(realloc, NULL);
  void* p = __libc_realloc(old, size);
  // The old block is gone if a new one came back or if size was 0, which frees it; after a plain
  // failure it is still valid and stays counted. Forgetting must precede remembering, because
  // realloc may return the same address.
  if (old != NULL && (p != NULL || size == 0)) HeapFreed(old);
  if (p != NULL) HeapAllocated(CALLER, p);
  return p;
}

// Its copy is allocated inside the C library; it counts for strdup's caller.
EXPORT char* strdup(const char* text) {
  REAL(strdup);
  FAIL_WITH_ERRNO(strdup, NULL);
  char* copy = real_strdup(text);
  if (copy != NULL) HeapAllocated(CALLER, copy);
  return copy;
}

EXPORT void free(void* p) {
  // The address is forgotten before the block is released, since another allocation may receive it
  // at once and its new record would be removed instead.
  if (p != NULL) HeapFreed(p);
  __libc_free(p);
}

EXPORT pid_t fork(void) {
  // The real function is looked up before the injection test, so that dlsym cannot disturb the
  // errno the plan sets.
  REAL(fork);
  FAIL_WITH_ERRNO(fork, -1);
  const pid_t pid = real_fork();
  // Only the child counts itself one level deeper; the parent's copy of forkDepth is unchanged.
  if (pid == 0) ++forkDepth;
  return pid;
}

EXPORT int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) {
  REAL(clone);
  va_list args;
  va_start(args, arg);
  pid_t* ptid = va_arg(args, pid_t*);
  void* tls = va_arg(args, void*);
  pid_t* ctid = va_arg(args, pid_t*);
  va_end(args);
  FAIL_WITH_ERRNO(clone, -1);
  return real_clone(fn, stack, flags, arg, ptid, tls, ctid);
}

// syscall() itself, for the system calls the C library has no wrapper of
// (pidfd_open, clone3); every other number goes straight through. The C library's
// syscall is looked up by the constructor, not at a call: a child that runs
// in its parent's memory calls syscall, and must not enter the loader.
static long (*real_syscall)(long, ...);

__attribute__((constructor)) static void ResolveSyscall(void) {
  real_syscall = (long (*)(long, ...))dlsym(RTLD_NEXT, "syscall");
}

EXPORT long syscall(long number, ...) {
  va_list args;
  va_start(args, number);
  long a[6];
  for (int i = 0; i < 6; ++i) a[i] = va_arg(args, long);
  va_end(args);
  if (number == SYS_pidfd_open) FAIL_WITH_ERRNO(pidfd_open, -1);
  if (number == SYS_clone3) {
    // A test that fails, holds or counts clone meets a system without clone3
    // (the library asks for it this way before it uses it), so that the
    // library reaches clone, as it does where a filter refuses clone3.
    if (Slot(SLOT_clone) != NULL && __atomic_load_n(&Slot(SLOT_clone)->armed, __ATOMIC_ACQUIRE)) {
      errno = ENOSYS;
      return -1;
    }
    FAIL_WITH_ERRNO(clone3, -1);
  }
  if (real_syscall == NULL) ResolveSyscall();
  return real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

EXPORT int pipe(int fds[2]) {
  REAL(pipe);
  FAIL_WITH_ERRNO(pipe, -1);
  return real_pipe(fds);
}

EXPORT int pipe2(int fds[2], int flags) {
  REAL(pipe2);
  FAIL_WITH_ERRNO(pipe2, -1);
  return real_pipe2(fds, flags);
}

// read and write fail, or with shortLen >= 0 transfer at most that much.
static size_t Shorten(int id, size_t count) {
  // Callers have checked that shortLen is not negative, so the cast is exact. A limit of 3 turns a
  // request for 10 bytes into 3 and leaves one for 2 alone.
  const int limit = Plan(id)->plan.shortLen;
  return (size_t)limit < count ? (size_t)limit : count;
}

EXPORT ssize_t read(int fd, void* buf, size_t count) {
  REAL(read);
  if (Inject(SLOT_read, CALLER)) {
    // A short read is a real one: it takes the bytes from the descriptor, and the rest waits for
    // the next call. errno is not set here, as nothing failed.
    if (Plan(SLOT_read)->plan.shortLen >= 0) return real_read(fd, buf, Shorten(SLOT_read, count));
    errno = Plan(SLOT_read)->plan.error;
    return -1;
  }
  return real_read(fd, buf, count);
}

EXPORT ssize_t write(int fd, const void* buf, size_t count) {
  REAL(write);
  if (Inject(SLOT_write, CALLER)) {
    if (Plan(SLOT_write)->plan.shortLen >= 0) return real_write(fd, buf, Shorten(SLOT_write, count));
    errno = Plan(SLOT_write)->plan.error;
    return -1;
  }
  return real_write(fd, buf, count);
}

static mode_t ModeArgument(int flags, va_list args) {
  // The caller passes a mode only with these flags, so it is read only then. O_TMPFILE contains
  // the O_DIRECTORY bit, which is why the whole mask is compared: a plain non-zero test would also
  // match O_DIRECTORY.
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(args, int) : 0;
}

EXPORT int open(const char* path, int flags, ...) {
  REAL(open);
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeArgument(flags, args);
  va_end(args);
  FAIL_WITH_ERRNO(open, -1);
  return real_open(path, flags, mode);
}

EXPORT int open64(const char* path, int flags, ...) {
  REAL(open64);
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeArgument(flags, args);
  va_end(args);
  FAIL_WITH_ERRNO(open, -1);
  return real_open64(path, flags, mode);
}

EXPORT int openat(int dir, const char* path, int flags, ...) {
  REAL(openat);
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeArgument(flags, args);
  va_end(args);
  FAIL_WITH_ERRNO(openat, -1);
  return real_openat(dir, path, flags, mode);
}

EXPORT int openat64(int dir, const char* path, int flags, ...) {
  REAL(openat64);
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeArgument(flags, args);
  va_end(args);
  FAIL_WITH_ERRNO(openat, -1);
  return real_openat64(dir, path, flags, mode);
}

// With fakeResult, dup2 does its work and then reports that other number.
EXPORT int dup2(int from, int to) {
  REAL(dup2);
  if (Inject(SLOT_dup2, CALLER)) {
    const struct fault_plan* plan = &Plan(SLOT_dup2)->plan;
    // A fakeResult of 0 selects the ordinary failure, so descriptor 0 cannot be chosen as the
    // false result.
    if (plan->fakeResult == 0) {
      errno = plan->error;
      return -1;
    }
    real_dup2(from, to);
    return plan->fakeResult;
  }
  return real_dup2(from, to);
}

EXPORT int select(int n, fd_set* r, fd_set* w, fd_set* e, struct timeval* timeout) {
  REAL(select);
  FAIL_WITH_ERRNO(select, -1);
  return real_select(n, r, w, e, timeout);
}

EXPORT int ppoll(struct pollfd* fds, nfds_t n, const struct timespec* timeout, const sigset_t* mask) {
  REAL(ppoll);
  FAIL_WITH_ERRNO(ppoll, -1);
  return real_ppoll(fds, n, timeout, mask);
}

EXPORT pid_t waitpid(pid_t pid, int* status, int options) {
  REAL(waitpid);
  // An injected failure returns before the real call, so the child is not reaped and status is not
  // written.
  FAIL_WITH_ERRNO(waitpid, -1);
  return real_waitpid(pid, status, options);
}

EXPORT int kill(pid_t pid, int sig) {
  REAL(kill);
  FAIL_WITH_ERRNO(kill, -1);
  return real_kill(pid, sig);
}

EXPORT int execve(const char* file, char* const argv[], char* const envp[]) {
  REAL(execve);
  FAIL_WITH_ERRNO(execve, -1);
  return real_execve(file, argv, envp);
}

EXPORT int execvp(const char* file, char* const argv[]) {
  REAL(execvp);
  FAIL_WITH_ERRNO(execvp, -1);
  return real_execvp(file, argv);
}

EXPORT int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  REAL(pthread_create);
  // pthread_create reports its error as the return value, so the plan's number is returned
  // directly and errno is left alone.
  if (Inject(SLOT_pthread_create, CALLER)) return Plan(SLOT_pthread_create)->plan.error;
  return real_pthread_create(thread, attr, start, arg);
}

EXPORT iconv_t iconv_open(const char* to, const char* from) {
  REAL(iconv_open);
  // The failure value is (iconv_t)-1, not NULL; it is what iconv_valid tests for.
  FAIL_WITH_ERRNO(iconv_open, (iconv_t)-1);
  return real_iconv_open(to, from);
}

// The reentrant lookups report failure by their result, with no entry. With
// nullFields they succeed and the entry lacks the chosen fields.
#define LOOKUP_R(name, key_type, entry_type, NULL_FIELDS)                                         \
  EXPORT int name(key_type key, entry_type* entry, char* buf, size_t size, entry_type** result) { \
    REAL(name);                                                                                   \
    if (Inject(SLOT_##name, CALLER)) {                                                            \
      const struct fault_plan* plan = &Plan(SLOT_##name)->plan;                                   \
      if (plan->nullFields == 0) {                                                                \
        *result = NULL;                                                                           \
        return plan->error;                                                                       \
      }                                                                                           \
      const int rc = real_##name(key, entry, buf, size, result);                                  \
      if (rc == 0 && *result != NULL) NULL_FIELDS(plan->nullFields, *result);                     \
      return rc;                                                                                  \
    }                                                                                             \
    return real_##name(key, entry, buf, size, result);                                            \
  }

// Clears pointers in the entry after a successful lookup; the strings in the caller's buffer stay.
// The bits are tested separately, so both fields can be cleared at once.
#define NULL_PASSWD_FIELDS(fields, pw)                  \
  do {                                                  \
    if ((fields)&FAULT_NULL_NAME) (pw)->pw_name = NULL; \
    if ((fields)&FAULT_NULL_DIR) (pw)->pw_dir = NULL;   \
  } while (0)
// Only the name can be cleared in a group entry; FAULT_NULL_DIR has no effect here.
#define NULL_GROUP_FIELDS(fields, gr)                   \
  do {                                                  \
    if ((fields)&FAULT_NULL_NAME) (gr)->gr_name = NULL; \
  } while (0)

// A plan with error 0 and no nullFields gives a zero return with a NULL result, which is how these
// lookups report that no such entry exists.
LOOKUP_R(getpwnam_r, const char*, struct passwd, NULL_PASSWD_FIELDS)
LOOKUP_R(getgrnam_r, const char*, struct group, NULL_GROUP_FIELDS)
LOOKUP_R(getpwuid_r, uid_t, struct passwd, NULL_PASSWD_FIELDS)
LOOKUP_R(getgrgid_r, gid_t, struct group, NULL_GROUP_FIELDS)

EXPORT struct passwd* getpwnam(const char* name) {
  REAL(getpwnam);
  FAIL_WITH_ERRNO(getpwnam, NULL);
  return real_getpwnam(name);
}

EXPORT struct group* getgrnam(const char* name) {
  REAL(getgrnam);
  FAIL_WITH_ERRNO(getgrnam, NULL);
  return real_getgrnam(name);
}

EXPORT int setgroups(size_t n, const gid_t* groups) {
  REAL(setgroups);
  FAIL_WITH_ERRNO(setgroups, -1);
  return real_setgroups(n, groups);
}

EXPORT int initgroups(const char* user, gid_t group) {
  REAL(initgroups);
  FAIL_WITH_ERRNO(initgroups, -1);
  return real_initgroups(user, group);
}

EXPORT int setgid(gid_t gid) {
  REAL(setgid);
  FAIL_WITH_ERRNO(setgid, -1);
  return real_setgid(gid);
}

EXPORT int setuid(uid_t uid) {
  REAL(setuid);
  FAIL_WITH_ERRNO(setuid, -1);
  return real_setuid(uid);
}

EXPORT int setpgid(pid_t pid, pid_t pgid) {
  REAL(setpgid);
  FAIL_WITH_ERRNO(setpgid, -1);
  return real_setpgid(pid, pgid);
}

EXPORT int chdir(const char* path) {
  REAL(chdir);
  FAIL_WITH_ERRNO(chdir, -1);
  return real_chdir(path);
}

EXPORT int nice(int increment) {
  REAL(nice);
  // nice may also return -1 as a valid new value, so a caller can recognise this failure only
  // through errno.
  FAIL_WITH_ERRNO(nice, -1);
  return real_nice(increment);
}
