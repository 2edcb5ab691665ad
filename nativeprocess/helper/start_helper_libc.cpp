// The start helper's run time. The helper is linked without any C library
// (-nostdlib): its exec then maps a few pages of its own and its start runs
// none of a static C library's initialisation (processor probing, relocation
// of its string functions, thread and locale set-up, its allocator), which
// cost a start as another user a quarter of a millisecond. What the child's
// steps, the plan's decoding and the helper's main call of the C library is
// here under the C library's names, each function the system call it stands
// for (or a few lines of plain code), and anything else they come to call is
// a link error. The helper has one thread, so the bare credential calls
// change the whole process, as the C library's do.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "helper/start_helper_runtime.h"

// The helper's main (start_helper_main.cpp), called by the entry point.
extern "C" int HelperMain(int argc, char** argv);

namespace {

int gErrno = 0;

template <typename T>
long Word(T value) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<long>(value);
  } else {
    return static_cast<long>(value);
  }
}

// One system call: the kernel's result, which is -errno on failure.
long Raw(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
#if defined(__x86_64__)
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  register long r9 __asm__("r9") = f;
  long result = number;
  __asm__ volatile("syscall"
                   : "+a"(result)
                   : "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                   : "rcx", "r11", "memory");
  return result;
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  // The kernel reports a failure in the summary-overflow bit of cr0, with
  // the positive errno in r3.
  register long r0 __asm__("r0") = number;
  register long r3 __asm__("r3") = a;
  register long r4 __asm__("r4") = b;
  register long r5 __asm__("r5") = c;
  register long r6 __asm__("r6") = d;
  register long r7 __asm__("r7") = e;
  register long r8 __asm__("r8") = f;
  __asm__ volatile("sc\n\tbns+ 1f\n\tneg %1, %1\n1:"
                   : "+r"(r0), "+r"(r3), "+r"(r4), "+r"(r5), "+r"(r6), "+r"(r7), "+r"(r8)
                   :
                   : "r9", "r10", "r11", "r12", "cr0", "ctr", "xer", "memory");
  return r3;
#else
#error "the start helper knows the system call convention of x86-64 and ppc64le only"
#endif
}

// The C library's convention: -1 with errno set on failure.
long Call(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
  const long result = Raw(number, a, b, c, d, e, f);
  if (result < 0 && result > -4096) {
    gErrno = static_cast<int>(-result);
    return -1;
  }
  return result;
}

int CallInt(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
  return static_cast<int>(Call(number, a, b, c, d));
}

// The decoded plan's arrays: from a zeroed arena in the program's own
// memory, or from fresh pages where it is full. Nothing is ever freed: the
// helper execs or ends.
alignas(16) unsigned char gArena[64 * 1024];
size_t gArenaUsed = 0;

constexpr long kPriorityZero = 20;  // getpriority's system call answers 20 - nice

}  // namespace

char** environ = nullptr;

extern "C" {

int* __errno_location() noexcept { return &gErrno; }

long syscall(long number, ...) noexcept {
  va_list args;
  va_start(args, number);
  long a[6];
  for (long& word : a) word = va_arg(args, long);
  va_end(args);
  return Call(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

void _exit(int status) {
  for (;;) Raw(SYS_exit_group, status);
}

int chdir(const char* path) noexcept { return CallInt(SYS_chdir, Word(path)); }
int close(int fd) { return CallInt(SYS_close, fd); }
int dup2(int fd, int target) noexcept { return CallInt(SYS_dup2, fd, target); }
int execve(const char* path, char* const argv[], char* const envp[]) noexcept {
  return CallInt(SYS_execve, Word(path), Word(argv), Word(envp));
}
// Every command the steps give takes an integer, or nothing.
int fcntl(int fd, int command, ...) {
  va_list args;
  va_start(args, command);
  const int argument = va_arg(args, int);
  va_end(args);
  return CallInt(SYS_fcntl, fd, command, argument);
}
uid_t geteuid() noexcept { return static_cast<uid_t>(Raw(SYS_geteuid)); }
int open(const char* path, int flags, ...) {
  int mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, int);
    va_end(args);
  }
  return CallInt(SYS_openat, AT_FDCWD, Word(path), flags, mode);
}
int setgid(gid_t gid) noexcept { return CallInt(SYS_setgid, gid); }
int setgroups(size_t count, const gid_t* groups) noexcept {
  return CallInt(SYS_setgroups, static_cast<long>(count), Word(groups));
}
int setpgid(pid_t pid, pid_t group) noexcept { return CallInt(SYS_setpgid, pid, group); }
pid_t setsid() noexcept { return static_cast<pid_t>(Call(SYS_setsid)); }
int setuid(uid_t uid) noexcept { return CallInt(SYS_setuid, uid); }
mode_t umask(mode_t mask) noexcept { return static_cast<mode_t>(Raw(SYS_umask, mask)); }
ssize_t write(int fd, const void* data, size_t count) { return Call(SYS_write, fd, Word(data), Word(count)); }

// As the C library's: the nice value after the change, errno kept on
// success, EPERM for a refused one.
int nice(int increment) noexcept {
  const int saved = gErrno;
  const long current = Call(SYS_getpriority, PRIO_PROCESS, 0);
  if (current == -1) return -1;
  if (Call(SYS_setpriority, PRIO_PROCESS, 0, kPriorityZero - current + increment) == -1) {
    if (gErrno == EACCES) gErrno = EPERM;
    return -1;
  }
  gErrno = saved;
  const long now = Call(SYS_getpriority, PRIO_PROCESS, 0);
  return now == -1 ? -1 : static_cast<int>(kPriorityZero - now);
}

// Only the open-files limit, which the loop that closes descriptors needs.
long sysconf(int name) noexcept {
  if (name != _SC_OPEN_MAX) {
    gErrno = EINVAL;
    return -1;
  }
  rlimit limit{};
  constexpr long kOpenMax = 256;  // the C library's answer when the limit cannot be read
  if (Call(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, Word(&limit)) == -1) return kOpenMax;
  return limit.rlim_cur > INT_MAX ? INT_MAX : static_cast<long>(limit.rlim_cur);
}

time_t time(time_t* result) noexcept {
  timespec now{};
  Raw(SYS_clock_gettime, CLOCK_REALTIME, Word(&now));
  if (result != nullptr) *result = now.tv_sec;
  return now.tv_sec;
}

int sigemptyset(sigset_t* set) noexcept {
  memset(set, 0, sizeof *set);
  return 0;
}
int sigaddset(sigset_t* set, int sig) noexcept {
  constexpr int kBits = sizeof(unsigned long) * CHAR_BIT;
  if (sig <= 0 || sig >= NSIG) {
    gErrno = EINVAL;
    return -1;
  }
  set->__val[(sig - 1) / kBits] |= 1UL << ((sig - 1) % kBits);
  return 0;
}
int sigismember(const sigset_t* set, int sig) noexcept {
  constexpr int kBits = sizeof(unsigned long) * CHAR_BIT;
  if (sig <= 0 || sig >= NSIG) {
    gErrno = EINVAL;
    return -1;
  }
  return (set->__val[(sig - 1) / kBits] >> ((sig - 1) % kBits)) & 1UL;
}

void* calloc(size_t count, size_t size) noexcept {
  if (size != 0 && count > (SIZE_MAX - 15) / size) {
    gErrno = ENOMEM;
    return nullptr;
  }
  const size_t bytes = (count * size + 15) & ~size_t{15};
  if (bytes <= sizeof gArena - gArenaUsed) {
    void* block = gArena + gArenaUsed;
    gArenaUsed += bytes;
    return block;
  }
  const long pages =
      Raw(SYS_mmap, 0, Word(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages < 0 && pages > -4096) {
    gErrno = static_cast<int>(-pages);
    return nullptr;
  }
  return reinterpret_cast<void*>(pages);
}

// Nothing is given back before the helper execs or ends.
void free(void*) noexcept {}

long long strtoll(const char* text, char** end, int base) noexcept {
  if (base != 10) {
    gErrno = EINVAL;
    if (end != nullptr) *end = const_cast<char*>(text);
    return 0;
  }
  return HelperParseSigned(text, end, &gErrno);
}
// long and long long are the same width on both processors.
static_assert(sizeof(long) == sizeof(long long));
long strtol(const char* text, char** end, int base) noexcept { return strtoll(text, end, base); }
unsigned long long strtoull(const char* text, char** end, int base) noexcept {
  if (base != 10) {
    gErrno = EINVAL;
    if (end != nullptr) *end = const_cast<char*>(text);
    return 0;
  }
  return HelperParseUnsigned(text, end, &gErrno);
}

int vsnprintf(char* buffer, size_t size, const char* format, va_list args) noexcept {
  return HelperFormat(buffer, size, format, args);
}
int snprintf(char* buffer, size_t size, const char* format, ...) noexcept {
  va_list args;
  va_start(args, format);
  const int length = HelperFormat(buffer, size, format, args);
  va_end(args);
  return length;
}

// The string and memory functions, also for the calls the compiler makes
// itself. Here it must make none: -fno-builtin keeps clang from turning a
// copy or fill loop into a call of memcpy or memset, which would be the
// function itself, and the attribute keeps GCC from it.
#if defined(__GNUC__) && !defined(__clang__)
#define PLAIN_LOOPS __attribute__((optimize("no-tree-loop-distribute-patterns")))
#else
#define PLAIN_LOOPS
#endif
PLAIN_LOOPS void* memcpy(void* to, const void* from, size_t count) noexcept {
  auto* t = static_cast<unsigned char*>(to);
  const auto* f = static_cast<const unsigned char*>(from);
  for (size_t i = 0; i < count; ++i) t[i] = f[i];
  return to;
}
PLAIN_LOOPS void* memmove(void* to, const void* from, size_t count) noexcept {
  auto* t = static_cast<unsigned char*>(to);
  const auto* f = static_cast<const unsigned char*>(from);
  if (t < f) {
    for (size_t i = 0; i < count; ++i) t[i] = f[i];
  } else {
    for (size_t i = count; i > 0; --i) t[i - 1] = f[i - 1];
  }
  return to;
}
PLAIN_LOOPS void* memset(void* to, int value, size_t count) noexcept {
  auto* t = static_cast<unsigned char*>(to);
  for (size_t i = 0; i < count; ++i) t[i] = static_cast<unsigned char>(value);
  return to;
}
int memcmp(const void* a, const void* b, size_t count) noexcept {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  for (size_t i = 0; i < count; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}
size_t strlen(const char* text) noexcept {
  size_t n = 0;
  while (text[n] != '\0') ++n;
  return n;
}
size_t strnlen(const char* text, size_t limit) noexcept {
  size_t n = 0;
  while (n < limit && text[n] != '\0') ++n;
  return n;
}
int strncmp(const char* a, const char* b, size_t limit) noexcept {
  for (size_t i = 0; i < limit; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
    if (x == '\0') return 0;
  }
  return 0;
}
int strcmp(const char* a, const char* b) noexcept { return strncmp(a, b, SIZE_MAX); }

// Where _start hands over: the kernel's initial stack holds the argument
// count, the arguments, a null, the environment, a null.
[[noreturn]] void HelperEntry(long* stack) {
  const int argc = static_cast<int>(stack[0]);
  char** argv = reinterpret_cast<char**>(stack + 1);
  environ = argv + argc + 1;
  _exit(HelperMain(argc, argv));
}

}  // extern "C"

// The entry point: the stack pointer as the kernel left it goes to
// HelperEntry, on a stack aligned as a call expects (16 bytes) and, on
// ppc64le, with the table of contents pointer (r2) that the compiled code
// addresses its data through, and a first frame whose back chain is null.
__asm__(
    ".text\n"
    ".globl _start\n"
    ".type _start, @function\n"
    "_start:\n"
#if defined(__x86_64__)
    "  xor %ebp, %ebp\n"
    "  mov %rsp, %rdi\n"
    "  and $-16, %rsp\n"
    "  call HelperEntry\n"
    "  hlt\n"
#elif defined(__powerpc64__)
    "  bcl 20, 31, 1f\n"
    "1:\n"
    "  mflr 2\n"
    "  addis 2, 2, (.TOC. - 1b)@ha\n"
    "  addi 2, 2, (.TOC. - 1b)@l\n"
    "  mr 3, 1\n"
    "  clrrdi 1, 1, 4\n"
    "  li 0, 0\n"
    "  stdu 0, -32(1)\n"
    "  bl HelperEntry\n"
    "  nop\n"
    "  trap\n"
#endif
    ".size _start, . - _start\n");
