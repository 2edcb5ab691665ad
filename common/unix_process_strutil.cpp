// Codepage conversion between the locale's character set and UTF-8.
//
// The locale is never changed here; its codeset is read at every call, so a
// JVM that sets its locale at start-up is honoured. Codesets whose text is
// already valid on the UTF-8 side are copied without a converter.
#include "common/unix_process_strutil.h"

#include <langinfo.h>
#include <array>
#include <cstring>
#include <string_view>

namespace {

constexpr std::array<std::string_view, 8> kCopyToUtf8Codesets = {
    "C", "POSIX", "UTF-8", "ASCII", "US-ASCII", "ISO-8859-1", "ISO8859-1", "iso88591"};
constexpr char kUtf8[] = "UTF-8";
constexpr char kDefaultCodeset[] = "ISO-8859-1";

const char* NativeCodeset() {
  const char* name = nl_langinfo(CODESET);
  return (name == nullptr || *name == '\0') ? kDefaultCodeset : name;
}

bool CopiesToUtf8(std::string_view codeset) {
  for (std::string_view name : kCopyToUtf8Codesets) {
    if (name == codeset) return true;
  }
  return false;
}

}  // namespace

void process_boundedCopy(char* dest, const char* src, size_t destSize) {
  strncpy(dest, src, destSize);
  dest[destSize - 1] = '\0';
}

int iconv_valid(iconv_t cd) { return cd == reinterpret_cast<iconv_t>(-1) ? 0 : 1; }

char* process_stringConverter(char* dest, const char* src, size_t destSize, const char* fromCodeset,
                              const char* toCodeset) {
  if (src == nullptr || dest == nullptr) return nullptr;
  if (fromCodeset == nullptr) fromCodeset = kDefaultCodeset;
  if (toCodeset == nullptr) toCodeset = kDefaultCodeset;
  if (strcmp(fromCodeset, toCodeset) == 0) {
    process_boundedCopy(dest, src, destSize);
    return dest;
  }
  size_t inLeft = strlen(src) + 1;  // the terminator is converted too
  size_t outLeft = destSize;
  dest[0] = '\0';
  iconv_t cd = iconv_open(toCodeset, fromCodeset);
  if (iconv_valid(cd) == 0) return nullptr;
  char* in = const_cast<char*>(src);
  char* out = dest;
  const size_t converted = iconv(cd, &in, &inLeft, &out, &outLeft);
  dest[destSize - 1] = '\0';
  char* result = converted == static_cast<size_t>(-1) ? nullptr : dest;
  iconv_close(cd);
  return result;
}

char* process_stringConverterToUTF8(char* dest, const char* src, size_t destSize) {
  const char* codeset = NativeCodeset();
  if (src == nullptr || dest == nullptr) return nullptr;
  if (CopiesToUtf8(codeset)) {
    process_boundedCopy(dest, src, destSize);
    return dest;
  }
  return process_stringConverter(dest, src, destSize, codeset, kUtf8);
}

char* process_stringConverterFromUTF8(char* dest, const char* src, size_t destSize) {
  const char* codeset = NativeCodeset();
  if (src == nullptr || dest == nullptr) return nullptr;
  if (strcmp(codeset, kUtf8) == 0) {
    process_boundedCopy(dest, src, destSize);
    return dest;
  }
  return process_stringConverter(dest, src, destSize, kUtf8, codeset);
}
