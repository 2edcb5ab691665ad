// The start helper's own formatting and number parsing, held against the C
// library's: the helper's trace lines and its reading of the plan must come
// out as the library's own would.
#include "helper/start_helper_runtime.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The text and result of both for `format`, at buffer sizes that cut it
// everywhere and at one that holds it; empty when they agree.
__attribute__((format(printf, 1, 2))) std::string Differences(const char* format, ...) {
  std::string problems;
  // At size 0 neither formatter may touch the buffer, yet both must still return the full length
  // the text would need.
  for (const size_t size : {size_t{0}, size_t{1}, size_t{2}, size_t{7}, size_t{300}}) {
    char ours[300];
    char theirs[300];
    // Both buffers start with the same filler and are compared over their whole 300 bytes, so a
    // byte written past size or after the terminator shows up as a difference too.
    memset(ours, '#', sizeof ours);
    memset(theirs, '#', sizeof theirs);
    va_list args;
    va_start(args, format);
    va_list copy;
    // Formatting uses up args, so the second formatter needs its own copy, taken before the first
    // one runs.
    va_copy(copy, args);
    const int ourLength = HelperFormat(ours, size, format, args);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int theirLength = vsnprintf(theirs, size, format, copy);
#pragma GCC diagnostic pop
    va_end(copy);
    va_end(args);
    if (ourLength != theirLength || memcmp(ours, theirs, sizeof ours) != 0) {
      // At size 0 there is no terminator to look for, so the text is shown as empty.
      problems += "size " + std::to_string(size) + ": [" +
                  std::string(ours, size > 0 ? strnlen(ours, size) : 0) + "] " + std::to_string(ourLength) +
                  " vs [" + std::string(theirs, size > 0 ? strnlen(theirs, size) : 0) + "] " +
                  std::to_string(theirLength) + "; ";
    }
  }
  return problems;
}

TEST(HelperFormat, WritesTheTraceFormatsAsTheCLibrary) {
  // The child's own lines.
  EXPECT_EQ("", Differences("Time: [0x%x], Process: [%d], Thread: [0x%x]: %s", 0x65a1b2c3U, 4242, 0xdeadbeefU,
                            "Trying to set user to: [nobody]\n"));
  EXPECT_EQ("", Differences("> entering: [%s]\n", "SetupChildContext()"));
  EXPECT_EQ(
      "", Differences("Total space in filename buffer is: [%d].  Space remaining free is: [%d]\n", 4098, -7));
  EXPECT_EQ("", Differences("Executable argument [%d]: [%s]\n", 0, ""));
  EXPECT_EQ("", Differences("%d %d %d %d", 0, -1, INT_MAX, INT_MIN));
  EXPECT_EQ("", Differences("%u %x %X %o %u", 0U, 0U, UINT_MAX, 8U, UINT_MAX));
  EXPECT_EQ("", Differences("%zu %ld %lu %lld %llu %jd %td", SIZE_MAX, LONG_MIN, ULONG_MAX, LLONG_MIN,
                            ULLONG_MAX, INTMAX_MAX, PTRDIFF_MIN));
  // The values exceed their types and must be narrowed first: 300 prints as 44 (300 - 256), 70000
  // as 4464 (70000 - 65536).
  EXPECT_EQ("", Differences("%hhd %hhu %hd %hu", 300, 300, 70000, 70000));
}

TEST(HelperFormat, FlagsWidthsAndPrecisionsAsTheCLibrary) {
  EXPECT_EQ("", Differences("[%5d|%-5d|%05d|%+d|% d|%+d|%-+6d]", 42, 42, -42, 7, 7, -7, 3));
  // Precision 0 with value 0 prints no digits at all, while %8.3d of -5 pads the number to three
  // digits and then the field with spaces: "    -005".
  EXPECT_EQ("", Differences("[%.3d|%.0d|%.0d|%8.3d|%-8.3x|%08d]", 5, 0, 1, -5, 255U, -9));
  // Zero gets no 0x prefix, and %#.3o of 8 stays "010" because the precision already supplies the
  // leading zero.
  EXPECT_EQ("", Differences("[%#x|%#x|%#X|%#o|%#o|%#.3o]", 255U, 0U, 255U, 8U, 0U, 8U));
  // A negative width taken from the arguments (-6) means left-aligned in 6 columns; a negative
  // precision (-1) counts as none given.
  EXPECT_EQ("", Differences("[%*d|%-*d|%*d|%.*d|%.*d]", 6, 1, 6, 2, -6, 3, 4, 4, -1, 5));
  EXPECT_EQ("",
            Differences("[%s|%10s|%-10s|%.2s|%.*s|%.0s]", "text", "right", "left", "cut", 3, "star", "gone"));
  // Unknown to the compiler, which would otherwise refuse the null.
  const char* volatile none = nullptr;
  EXPECT_EQ("", Differences("[%s|%.3s|%.6s|%8s]", none, none, none, none));
  EXPECT_EQ("", Differences("[%c|%3c|%-3c|%%]", 'a', 'b', 'c'));
  int local = 0;
  EXPECT_EQ("", Differences("[%p|%p|%20p]", static_cast<void*>(&local), static_cast<void*>(nullptr),
                            static_cast<void*>(&local)));
  EXPECT_EQ(
      "", Differences("no conversions at all, and a long enough text to be cut at every size but the last"));
}

struct ParseCase {
  const char* text;
};

// Texts without digits must leave the end at the start of the text. The long numbers sit on either
// side of the 64-bit limits: 9223372036854775808 overflows signed but not unsigned, and
// "-18446744073709551615" read as unsigned wraps to 1 without an error. After an overflow the end
// must still lie past the last digit.
constexpr ParseCase kParseCases[] = {
    {""},
    {"12 34"},
    {"  \t\n\v\f\r42x"},
    {"+5"},
    {"-0"},
    {"-"},
    {"+ 1"},
    {"abc"},
    {"007"},
    {"9223372036854775807"},
    {"9223372036854775808"},
    {"-9223372036854775808"},
    {"-9223372036854775809"},
    {"18446744073709551615"},
    {"18446744073709551616"},
    {"-1"},
    {"-18446744073709551615"},
    {"99999999999999999999999999 7"},
};

class HelperParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(HelperParseTest, ReadsAsStrtollAndStrtoull) {
  const char* text = GetParam().text;
  char* ourEnd = nullptr;
  char* theirEnd = nullptr;
  int ourErr = 0;
  // strtoll leaves errno alone on success, so an old value would pass for its result.
  errno = 0;
  const long long theirs = strtoll(text, &theirEnd, 10);
  const int theirErr = errno;
  EXPECT_EQ(theirs, HelperParseSigned(text, &ourEnd, &ourErr));
  EXPECT_EQ(theirEnd - text, ourEnd - text);
  EXPECT_EQ(theirErr, ourErr);

  // Cleared so that a range error from the signed reading can't carry over into a text that fits
  // unsigned.
  ourErr = 0;
  errno = 0;
  const unsigned long long theirsUnsigned = strtoull(text, &theirEnd, 10);
  const int theirUnsignedErr = errno;
  EXPECT_EQ(theirsUnsigned, HelperParseUnsigned(text, &ourEnd, &ourErr));
  EXPECT_EQ(theirEnd - text, ourEnd - text);
  EXPECT_EQ(theirUnsignedErr, ourErr);
}

INSTANTIATE_TEST_SUITE_P(Texts, HelperParseTest, ::testing::ValuesIn(kParseCases));

}  // namespace
