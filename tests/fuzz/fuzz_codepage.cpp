// Fuzz target: the codepage converters and the error text, under ASan and
// UBSan. Input: byte 0 picks the locale and the operation, byte 1 the
// destination size, the rest is the source text (and for the general
// converter, two codeset names before it, each ended by a NUL).
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/linux_strerror_r.h"
#include "common/unix_process_strutil.h"

namespace {

// Small codeset table so that most inputs reach iconv with names it knows;
// a fuzzed name reaches it too.
constexpr const char* kCodesets[] = {"UTF-8",       "ISO-8859-1", "ASCII", "UTF-16", "EBCDIC-US",
                                     "ISO-8859-15", nullptr,      "utf8",  "C",      ""};

void Check(bool ok) {
  if (!ok) abort();
}

// What every conversion promises: null, or the destination terminated
// within its buffer; a copy path gives the source's first size-1 bytes.
void CheckResult(const char* result, const char* dest, size_t size) {
  if (result == nullptr) return;
  Check(result == dest);
  Check(strnlen(dest, size) < size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  // 1..256 bytes, or a large buffer now and then.
  const size_t destSize = data[1] == 255 ? 9000 : static_cast<size_t>(data[1]) + 1;
  std::string rest(reinterpret_cast<const char*>(data + 2), size - 2);

  setlocale(LC_ALL, (mode & 1) != 0 ? "C.UTF-8" : "C");
  std::string dest(destSize, '\x7f');
  char* out = dest.data();
  switch ((mode >> 1) % 4) {
    case 0: {
      const char* src = rest.c_str();
      CheckResult(process_stringConverterToUTF8(out, src, destSize), out, destSize);
      break;
    }
    case 1: {
      const char* src = rest.c_str();
      CheckResult(process_stringConverterFromUTF8(out, src, destSize), out, destSize);
      break;
    }
    case 2: {
      // from-name NUL to-name NUL text, or indices into the table.
      const char* from = kCodesets[(mode >> 3) % std::size(kCodesets)];
      const char* to = kCodesets[(mode >> 5) % std::size(kCodesets)];
      std::string fromName, toName;
      const size_t a = rest.find('\0');
      const size_t b = a == std::string::npos ? a : rest.find('\0', a + 1);
      if ((mode & 0x80) != 0 && b != std::string::npos) {
        fromName = rest.substr(0, a);
        toName = rest.substr(a + 1, b - a - 1);
        from = fromName.c_str();
        to = toName.c_str();
        rest.erase(0, b + 1);
      }
      const char* src = rest.c_str();
      char* result = process_stringConverter(out, src, destSize, from, to);
      CheckResult(result, out, destSize);
      if (result == nullptr) Check(strnlen(out, destSize) < destSize);  // still terminated
      break;
    }
    case 3: {
      int errnum = 0;
      memcpy(&errnum, rest.data(), rest.size() < sizeof errnum ? rest.size() : sizeof errnum);
      const int rc = process_strerror_r(errnum, out, destSize);
      Check(rc == 0 || rc == -1);
      if (rc == 0) Check(strnlen(out, destSize) < destSize);
      break;
    }
  }
  return 0;
}
