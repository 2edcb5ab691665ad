// Fuzz target: GetKey and TestKeys, the key extraction and comparison of
// NAME=value entries, under ASan and UBSan, with the trace switched on (to
// /dev/null) so that its formatting of the keys runs too.
//
// Input: byte 0 the destination size for GetKey (255: a 2000-byte buffer),
// byte 1 which of the two entries are null, then two entries separated by
// the first NUL.
#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/unix_process_logger.h"
#include "jni/process_helper.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "violated: %s\n", what);
    abort();
  }
}

// The key as documented: up to the first '=' or the end, at most size - 1 bytes.
std::string KeyOf(const char* entry, size_t size) {
  std::string key;
  while (key.size() + 1 < size && entry[key.size()] != '\0' && entry[key.size()] != '=') {
    key += entry[key.size()];
  }
  return key;
}

int Sign(int v) { return (v > 0) - (v < 0); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  setenv("__JNI_PROCESS_DEBUG", "1", 1);
  setenv("__JNI_PROCESS_ENTRYEXIT", "1", 1);
  process_log_init_dbg(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t destSize = data[0] == 255 ? 2000 : data[0];
  const uint8_t nulls = data[1];
  const std::string rest(reinterpret_cast<const char*>(data + 2), size - 2);
  const size_t cut = rest.find('\0');
  const std::string first = rest.substr(0, cut);
  const std::string second = cut == std::string::npos ? std::string() : rest.substr(cut + 1);
  const char* a = (nulls & 1) != 0 ? nullptr : first.c_str();
  const char* b = (nulls & 2) != 0 ? nullptr : second.c_str();

  // GetKey writes only the key and its terminator, within the buffer.
  std::string dest(destSize + 16, '\x55');
  GetKey(a, dest.data(), destSize);
  if (a == nullptr || destSize == 0) {
    Check(dest == std::string(destSize + 16, '\x55'), "destination untouched");
  } else {
    const std::string key = KeyOf(a, destSize);
    Check(memcmp(dest.data(), key.data(), key.size()) == 0 && dest[key.size()] == '\0', "key extracted");
    for (size_t i = key.size() + 1; i < dest.size(); ++i)
      Check(dest[i] == '\x55', "nothing written past the key");
  }

  // TestKeys: nulls sort last; otherwise the case-insensitive order of the keys.
  const int ab = TestKeys(a, b);
  const int ba = TestKeys(b, a);
  Check(Sign(ab) == -Sign(ba), "antisymmetric");
  if (a == nullptr || b == nullptr) {
    Check(ab == (a == b ? 0 : (a == nullptr ? 1 : -1)), "nulls sort after all others");
  } else {
    Check(Sign(ab) == Sign(strcasecmp(KeyOf(a, 1024).c_str(), KeyOf(b, 1024).c_str())), "order of the keys");
    Check(TestKeys(a, a) == 0, "reflexive");
  }
  return 0;
}
