// Codepage conversion between the locale's character set and UTF-8.
//
// The locale is never changed here; its codeset is read at every call, so a
// JVM that sets its locale at start-up is honoured. Codesets whose text is
// already valid on the UTF-8 side are copied without a converter.
#include "unix_process_strutil.h"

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

// ---------------------------------------------------------------------------
// UTF-16 and UTF-8

namespace {

constexpr uint32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Writes one code point (not a surrogate) as UTF-8; returns the bytes written.
size_t PutUtf8(uint32_t cp, char* out) {
  auto* o = reinterpret_cast<unsigned char*>(out);
  if (cp < 0x80) {
    o[0] = static_cast<unsigned char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    o[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
    o[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    o[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
    o[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    o[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 3;
  }
  o[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
  o[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
  o[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
  o[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  return 4;
}

// The well-formed UTF-8 sequences by their first byte: the length, and the
// range the second byte must lie in (the later ones are always 80..BF).
struct Utf8Lead {
  unsigned char length;
  unsigned char secondLow;
  unsigned char secondHigh;
};

constexpr Utf8Lead LeadOf(unsigned char b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  return {0, 0, 0};                       // 80..C1 and F5..FF never start one
}

}  // namespace

size_t process_utf16ToUtf8(const uint16_t* units, size_t count, char* dest, bool strict) {
  size_t out = 0;
  for (size_t i = 0; i < count; ++i) {
    uint32_t cp = units[i];
    if (IsHighSurrogate(cp) && i + 1 < count && IsLowSurrogate(units[i + 1])) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
      ++i;
    } else if (cp == 0 || IsHighSurrogate(cp) || IsLowSurrogate(cp)) {
      if (strict) {
        dest[0] = '\0';
        return kNotUtf8Text;
      }
      cp = kReplacement;
    }
    out += PutUtf8(cp, dest + out);
  }
  dest[out] = '\0';
  return out;
}

size_t process_utf8ToUtf16(const char* text, size_t length, uint16_t* dest) {
  const auto* in = reinterpret_cast<const unsigned char*>(text);
  size_t out = 0;
  size_t i = 0;
  while (i < length) {
    const Utf8Lead lead = LeadOf(in[i]);
    if (lead.length == 1) {
      dest[out++] = in[i++];
      continue;
    }
    // Take the continuation bytes as long as they fit the sequence; a
    // sequence cut short is one ill-formed part.
    uint32_t cp = lead.length == 0 ? 0 : in[i] & (0x7Fu >> lead.length);
    size_t taken = 1;
    while (lead.length != 0 && taken < lead.length && i + taken < length) {
      const unsigned char b = in[i + taken];
      const bool fits = taken == 1 ? (b >= lead.secondLow && b <= lead.secondHigh) : (b >= 0x80 && b <= 0xBF);
      if (!fits) break;
      cp = (cp << 6) | (b & 0x3Fu);
      ++taken;
    }
    i += taken;
    if (lead.length == 0 || taken < lead.length) {
      dest[out++] = static_cast<uint16_t>(kReplacement);
    } else if (cp >= 0x10000) {
      dest[out++] = static_cast<uint16_t>(0xD800 + ((cp - 0x10000) >> 10));
      dest[out++] = static_cast<uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      dest[out++] = static_cast<uint16_t>(cp);
    }
  }
  return out;
}

size_t process_utf16ToModifiedUtf8(const uint16_t* units, size_t count, char* dest) {
  size_t out = 0;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t unit = units[i];
    if (unit == 0) {
      dest[out++] = static_cast<char>(0xC0);
      dest[out++] = static_cast<char>(0x80);
    } else {
      out += PutUtf8(unit, dest + out);  // a surrogate alone takes 3 bytes, like any unit below 0x10000
    }
  }
  dest[out] = '\0';
  return out;
}
