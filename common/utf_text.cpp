// UTF-16 and UTF-8, exactly: a character outside the Basic Multilingual
// Plane travels as one four-byte sequence, never as the JNI's modified form.
#include "common/utf_text.h"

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
