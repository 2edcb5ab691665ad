// The start helper's formatting and number parsing; see start_helper_runtime.h.
#include "helper/start_helper_runtime.h"

#include <cerrno>
#include <climits>
#include <cstddef>

namespace {

// Where the text goes: as much as fits before the terminator, and the count
// of all of it.
struct Output {
  char* buffer;
  size_t size;
  size_t length = 0;

  void Put(char c) {
    if (length + 1 < size) buffer[length] = c;
    ++length;
  }
  void Repeat(char c, int count) {
    for (; count > 0; --count) Put(c);
  }
  void Write(const char* text, size_t count) {
    for (size_t i = 0; i < count; ++i) Put(text[i]);
  }
};

struct Spec {
  bool left = false;
  bool zero = false;
  bool plus = false;
  bool space = false;
  bool alternate = false;
  int width = 0;
  int precision = -1;  // none given
};

enum class Length { kInt, kChar, kShort, kLong, kLongLong, kMax, kSize, kPointerDifference };

struct LengthName {
  char name[3];
  Length length;
};
// Longest first, so that "hh" is not read as "h".
constexpr LengthName kLengths[] = {{"hh", Length::kChar},
                                   {"ll", Length::kLongLong},
                                   {"h", Length::kShort},
                                   {"l", Length::kLong},
                                   {"j", Length::kMax},
                                   {"z", Length::kSize},
                                   {"t", Length::kPointerDifference}};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

size_t StringLength(const char* text) {
  size_t n = 0;
  while (text[n] != '\0') ++n;
  return n;
}

// Prefix (sign, 0x), `zeros` zeros, body; padded to the width.
void Field(Output& out, const Spec& spec, const char* prefix, size_t prefixLength, size_t zeros,
           const char* body, size_t bodyLength) {
  const size_t total = prefixLength + zeros + bodyLength;
  const int pad = static_cast<size_t>(spec.width) > total ? spec.width - static_cast<int>(total) : 0;
  const bool zeroPad = spec.zero && !spec.left;
  if (!spec.left && !zeroPad) out.Repeat(' ', pad);
  out.Write(prefix, prefixLength);
  if (zeroPad) out.Repeat('0', pad);
  out.Repeat('0', static_cast<int>(zeros));
  out.Write(body, bodyLength);
  if (spec.left) out.Repeat(' ', pad);
}

void Integer(Output& out, Spec spec, unsigned long long magnitude, bool negative, char conversion) {
  const bool hex = conversion == 'x' || conversion == 'X' || conversion == 'p';
  const unsigned base = conversion == 'o' ? 8U : hex ? 16U : 10U;
  const char* digitSet = conversion == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  char digits[24];
  size_t count = 0;
  const bool nonzero = magnitude != 0;
  // Precision 0 prints nothing for the value 0.
  if (nonzero || spec.precision != 0) {
    char reversed[24];
    do {
      reversed[count++] = digitSet[magnitude % base];
      magnitude /= base;
    } while (magnitude != 0);
    for (size_t i = 0; i < count; ++i) digits[i] = reversed[count - 1 - i];
  }
  char prefix[2];
  size_t prefixLength = 0;
  if (conversion == 'd' || conversion == 'i') {
    if (negative) {
      prefix[prefixLength++] = '-';
    } else if (spec.plus) {
      prefix[prefixLength++] = '+';
    } else if (spec.space) {
      prefix[prefixLength++] = ' ';
    }
  } else if ((hex && spec.alternate && nonzero) || conversion == 'p') {
    prefix[prefixLength++] = '0';
    prefix[prefixLength++] = conversion == 'X' ? 'X' : 'x';
  }
  size_t zeros = spec.precision > 0 && static_cast<size_t>(spec.precision) > count
                     ? static_cast<size_t>(spec.precision) - count
                     : 0;
  // '#' with o: the first digit is a zero.
  if (conversion == 'o' && spec.alternate && zeros == 0 && (count == 0 || digits[0] != '0')) zeros = 1;
  if (spec.precision >= 0) spec.zero = false;
  Field(out, spec, prefix, prefixLength, zeros, digits, count);
}

void Text(Output& out, Spec spec, const char* text) {
  size_t count = 0;
  if (text == nullptr) {
    // As the C library has it: "(null)", or nothing where the precision
    // would cut it.
    text = "(null)";
    count = spec.precision >= 0 && spec.precision < 6 ? 0 : 6;
  } else {
    while ((spec.precision < 0 || count < static_cast<size_t>(spec.precision)) && text[count] != '\0')
      ++count;
  }
  spec.zero = false;
  Field(out, spec, "", 0, 0, text, count);
}

struct Parsed {
  const char* end;
  bool negative;
  bool overflow;
  unsigned long long magnitude;
};

Parsed ParseDecimal(const char* text) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (!IsDigit(*p)) return {text, false, false, 0};
  unsigned long long value = 0;
  bool overflow = false;
  for (; IsDigit(*p); ++p) {
    const auto digit = static_cast<unsigned>(*p - '0');
    if (value > (ULLONG_MAX - digit) / 10) {
      overflow = true;
    } else {
      value = value * 10 + digit;
    }
  }
  return {p, negative, overflow, value};
}

}  // namespace

int HelperFormat(char* buffer, size_t size, const char* format, va_list args) {
  Output out{buffer, size};
  for (const char* f = format; *f != '\0'; ++f) {
    if (*f != '%') {
      out.Put(*f);
      continue;
    }
    const char* conversionStart = f++;
    Spec spec;
    for (;; ++f) {
      if (*f == '-') {
        spec.left = true;
      } else if (*f == '0') {
        spec.zero = true;
      } else if (*f == '+') {
        spec.plus = true;
      } else if (*f == ' ') {
        spec.space = true;
      } else if (*f == '#') {
        spec.alternate = true;
      } else {
        break;
      }
    }
    if (*f == '*') {
      spec.width = va_arg(args, int);
      if (spec.width < 0) {
        spec.left = true;
        spec.width = spec.width == INT_MIN ? INT_MAX : -spec.width;
      }
      ++f;
    } else {
      for (; IsDigit(*f); ++f) spec.width = spec.width * 10 + (*f - '0');
    }
    if (*f == '.') {
      ++f;
      if (*f == '*') {
        spec.precision = va_arg(args, int);
        if (spec.precision < 0) spec.precision = -1;
        ++f;
      } else {
        spec.precision = 0;
        for (; IsDigit(*f); ++f) spec.precision = spec.precision * 10 + (*f - '0');
      }
    }
    Length length = Length::kInt;
    for (const LengthName& l : kLengths) {
      const size_t n = StringLength(l.name);
      size_t i = 0;
      while (i < n && f[i] == l.name[i]) ++i;
      if (i == n) {
        length = l.length;
        f += n;
        break;
      }
    }
    const char conversion = *f;
    if (conversion == 'd' || conversion == 'i') {
      long long value = 0;
      if (length == Length::kLongLong) {
        value = va_arg(args, long long);
      } else if (length == Length::kLong || length == Length::kMax || length == Length::kSize ||
                 length == Length::kPointerDifference) {
        value = va_arg(args, long);
      } else {
        const int v = va_arg(args, int);
        value = length == Length::kChar    ? static_cast<signed char>(v)
                : length == Length::kShort ? static_cast<short>(v)
                                           : v;
      }
      const bool negative = value < 0;
      const unsigned long long magnitude =
          negative ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
      Integer(out, spec, magnitude, negative, conversion);
    } else if (conversion == 'u' || conversion == 'x' || conversion == 'X' || conversion == 'o') {
      unsigned long long value = 0;
      if (length == Length::kLongLong) {
        value = va_arg(args, unsigned long long);
      } else if (length == Length::kLong || length == Length::kMax || length == Length::kSize ||
                 length == Length::kPointerDifference) {
        value = va_arg(args, unsigned long);
      } else {
        const unsigned v = va_arg(args, unsigned);
        value = length == Length::kChar    ? static_cast<unsigned char>(v)
                : length == Length::kShort ? static_cast<unsigned short>(v)
                                           : v;
      }
      Integer(out, spec, value, false, conversion);
    } else if (conversion == 'p') {
      const void* pointer = va_arg(args, void*);
      if (pointer == nullptr) {
        spec.precision = -1;
        Text(out, spec, "(nil)");
      } else {
        Integer(out, spec, reinterpret_cast<uintptr_t>(pointer), false, 'p');
      }
    } else if (conversion == 'c') {
      const char c = static_cast<char>(va_arg(args, int));
      spec.zero = false;
      Field(out, spec, "", 0, 0, &c, 1);
    } else if (conversion == 's') {
      Text(out, spec, va_arg(args, const char*));
    } else if (conversion == '%') {
      out.Put('%');
    } else {
      // Not one of ours: as it stands, and the format goes on after it.
      for (const char* c = conversionStart; c < f; ++c) out.Put(*c);
      if (*f == '\0') break;
      out.Put(*f);
    }
  }
  if (size > 0) buffer[out.length < size ? out.length : size - 1] = '\0';
  return out.length > INT_MAX ? -1 : static_cast<int>(out.length);
}

long long HelperParseSigned(const char* text, char** end, int* err) {
  const Parsed parsed = ParseDecimal(text);
  if (end != nullptr) *end = const_cast<char*>(parsed.end);
  const unsigned long long limit =
      parsed.negative ? 1ULL + LLONG_MAX : static_cast<unsigned long long>(LLONG_MAX);
  if (parsed.overflow || parsed.magnitude > limit) {
    *err = ERANGE;
    return parsed.negative ? LLONG_MIN : LLONG_MAX;
  }
  return parsed.negative ? static_cast<long long>(0ULL - parsed.magnitude)
                         : static_cast<long long>(parsed.magnitude);
}

unsigned long long HelperParseUnsigned(const char* text, char** end, int* err) {
  const Parsed parsed = ParseDecimal(text);
  if (end != nullptr) *end = const_cast<char*>(parsed.end);
  if (parsed.overflow) {
    *err = ERANGE;
    return ULLONG_MAX;
  }
  return parsed.negative ? 0ULL - parsed.magnitude : parsed.magnitude;
}
