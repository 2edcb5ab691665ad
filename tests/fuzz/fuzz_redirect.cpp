// Fuzz target: the full name of a redirect as the child's standard-handle
// setup builds it (BuildRedirectName, reachable in the test build), under
// ASan and UBSan, with the trace switched on (to /dev/null) so that its
// lines are formatted too. The name is built into a heap buffer of exactly
// the setup's 4098 bytes, so that any write past it is caught.
//
// Input: byte 0 bit 0: no working directory; bytes 1-2 and 3-4: how many 'a'
// to put in front of the directory and of the name (up to 8191 each, so that
// the length limits are reached); then the directory, a NUL, the name.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/unix_process_logger.h"
#include "child/child_steps.h"
#include "start/unix_process.h"

namespace {

constexpr size_t kBufferSize = 4098;
constexpr size_t kMaxName = 4096;

void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "violated: %s\n", what);
    abort();
  }
}

size_t Pad(const uint8_t* p) { return (p[0] | static_cast<size_t>(p[1]) << 8) & 0x1fff; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  setenv("__JNI_PROCESS_DEBUG", "1", 1);
  process_log_init_dbg(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const bool noDirectory = (data[0] & 1) != 0;
  const std::string rest(reinterpret_cast<const char*>(data + 5), size - 5);
  const size_t cut = rest.find('\0');
  std::string directory = std::string(Pad(data + 1), 'a') + rest.substr(0, cut);
  std::string name = std::string(Pad(data + 3), 'a');
  if (cut != std::string::npos) name += rest.substr(cut + 1);
  name = name.substr(0, name.find('\0'));
  directory = directory.substr(0, directory.find('\0'));
  const char* wd = noDirectory ? nullptr : directory.c_str();

  auto* buffer = static_cast<char*>(malloc(kBufferSize));
  const bool built = BuildRedirectName(wd, name.c_str(), buffer, nullptr);

  // The rule, worked out independently: an absolute name (or no directory)
  // is taken as it is, a relative one goes below the directory with one
  // separator; the 1 counts that separator whether it is added or not.
  const bool relative = wd != nullptr && (name.empty() || name[0] != '/');
  std::string expected = name;
  bool fits = name.size() <= kMaxName;
  if (relative) {
    fits = directory.size() + name.size() + 1 <= kMaxName;
    expected = directory;
    if (expected.empty() || expected.back() != '/') expected += '/';
    expected += name;
  }
  Check(built == fits, "length limit");
  if (built) Check(expected == buffer, "full name");
  free(buffer);
  return 0;
}
