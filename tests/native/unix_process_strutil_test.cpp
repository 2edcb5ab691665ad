// Codepage conversion: the copy lists, the converter path and its bounds.
#include "common/unix_process_strutil.h"
#include "common/utf_text.h"

#include <gtest/gtest.h>
#include <langinfo.h>

#include <clocale>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Switches this process's locale for one test (the library never does).
class LocaleScope {
 public:
  // Called with nullptr, setlocale only reports the current locale. The name is copied into a
  // std::string before the body switches, because a later setlocale call may overwrite the storage
  // it points to.
  explicit LocaleScope(const char* name) : saved_(setlocale(LC_ALL, nullptr)) {
    // A locale that is not installed makes setlocale return null and leaves the current one in
    // force, so a test has to check ok() before relying on the switch.
    ok_ = setlocale(LC_ALL, name) != nullptr;
  }
  // Runs on an early return from a failed ASSERT too, so the switched locale does not leak into
  // later tests.
  ~LocaleScope() { setlocale(LC_ALL, saved_.c_str()); }
  bool ok() const { return ok_; }

 private:
  std::string saved_;
  bool ok_ = false;
};

TEST(Converter, Utf8LocaleCopiesBothWays) {
  LocaleScope utf8("C.UTF-8");
  ASSERT_TRUE(utf8.ok());
  // The locale's codeset decides between copying and converting, so this pins the precondition for
  // the copies expected below.
  ASSERT_STREQ("UTF-8", nl_langinfo(CODESET));
  char out[16];
  EXPECT_EQ(out, process_stringConverterToUTF8(out, "gr\xc3\xbc\xc3\x9f", sizeof out));
  EXPECT_STREQ("gr\xc3\xbc\xc3\x9f", out);
  EXPECT_EQ(out, process_stringConverterFromUTF8(out, "\xff not utf-8", sizeof out));
  EXPECT_STREQ("\xff not utf-8", out);  // copied, never examined
}

TEST(Converter, CopyPathCutsToSizeMinusOneAndSucceeds) {
  LocaleScope utf8("C.UTF-8");
  char out[4];
  // Size 4 leaves room for three characters and the terminator. The cut is not reported: the
  // result is still the destination pointer.
  EXPECT_EQ(out, process_stringConverterToUTF8(out, "abcdef", sizeof out));
  EXPECT_STREQ("abc", out);
  char one[1] = {'x'};
  // With size 1 only the terminator fits. The preset 'x' shows that it really is written.
  EXPECT_EQ(one, process_stringConverterFromUTF8(one, "abc", 1));
  EXPECT_STREQ("", one);
}

TEST(Converter, PosixLocaleCodesetIsNotInTheListsAndUsesTheConverter) {
  LocaleScope c("C");
  // glibc names the C locale's codeset ANSI_X3.4-1968: not a listed name.
  ASSERT_STREQ("ANSI_X3.4-1968", nl_langinfo(CODESET));
  char out[32];
  EXPECT_EQ(out, process_stringConverterToUTF8(out, "plain", sizeof out));
  EXPECT_STREQ("plain", out);
  // Byte 0xE9 is outside ASCII, so the source cannot be read in this codeset. The next call fails
  // on the other side: its UTF-8 input is well formed, but ASCII has no é.
  EXPECT_EQ(nullptr, process_stringConverterToUTF8(out, "caf\xe9", sizeof out));
  EXPECT_EQ(nullptr, process_stringConverterFromUTF8(out, "caf\xc3\xa9", sizeof out));
}

TEST(Converter, NullSourceOrDestinationGivesNull) {
  // The preset text shows that a null source returns before the destination is touched, unlike a
  // failed conversion, which empties it.
  char out[8] = "keep";
  EXPECT_EQ(nullptr, process_stringConverterToUTF8(out, nullptr, sizeof out));
  EXPECT_EQ(nullptr, process_stringConverterFromUTF8(nullptr, "x", 8));
  EXPECT_EQ(nullptr, process_stringConverter(out, nullptr, sizeof out, "UTF-8", "UTF-16"));
  EXPECT_STREQ("keep", out);
}

// The size is the bound told to the converter, not the size of the test's buffer, so a row must
// not exceed the 64 bytes of out.
struct ConversionCase {
  const char* from;
  const char* to;
  const char* src;
  size_t size;
  const char* expected;  // null: the conversion fails
};

class GeneralConversionTest : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(GeneralConversionTest, Converts) {
  const ConversionCase& c = GetParam();
  char out[64];
  // Filling with a non-zero byte means that a NUL found later was written by the call.
  memset(out, 'z', sizeof out);
  char* r = process_stringConverter(out, c.src, c.size, c.from, c.to);
  if (c.expected == nullptr) {
    EXPECT_EQ(nullptr, r);
    EXPECT_NE(nullptr, memchr(out, '\0', c.size)) << "always terminated within the buffer";
  } else {
    ASSERT_EQ(out, r);
    EXPECT_STREQ(c.expected, out);
  }
}

// The size rows count the terminator: two é need 2 * 2 + 1 = 5 bytes and fail in 4, while one
// needs 2 + 1 = 3 and fits in 3. Equal codesets take the copy path instead, so "abcdef" in 4 bytes
// is cut to "abc" and succeeds.
INSTANTIATE_TEST_SUITE_P(
    Cases, GeneralConversionTest,
    ::testing::Values(
        ConversionCase{"ISO-8859-1", "UTF-8", "caf\xe9", 64, "caf\xc3\xa9"},
        ConversionCase{"UTF-8", "ISO-8859-1", "caf\xc3\xa9", 64, "caf\xe9"},
        ConversionCase{"UTF-8", "ISO-8859-1", "\xe2\x82\xac", 64, nullptr},  // euro sign: not in Latin-1
        ConversionCase{"UTF-8", "ISO-8859-1", "\xc3", 64, nullptr},          // incomplete sequence
        ConversionCase{"ISO-8859-1", "UTF-8", "", 64, ""},                   // only the terminator
        ConversionCase{"ISO-8859-1", "UTF-8", "\xe9\xe9", 4, nullptr},       // destination full
        ConversionCase{"ISO-8859-1", "UTF-8", "\xe9", 3, "\xc3\xa9"},        // exactly fits
        ConversionCase{"NO-SUCH-CODESET", "UTF-8", "x", 64, nullptr},
        ConversionCase{nullptr, nullptr, "same", 64, "same"},  // both default to ISO-8859-1: a copy
        ConversionCase{"UTF-8", "UTF-8", "abcdef", 4, "abc"}));

TEST(Converter, UnknownCodesetLeavesTheEmptyString) {
  char out[8] = "full";
  EXPECT_EQ(nullptr, process_stringConverter(out, "x", sizeof out, "NO-SUCH", "UTF-8"));
  EXPECT_STREQ("", out);
}

TEST(Converter, IconvValid) {
  // iconv_open reports failure as (iconv_t)-1, not as null.
  EXPECT_EQ(0, iconv_valid(reinterpret_cast<iconv_t>(-1)));
  iconv_t cd = iconv_open("UTF-8", "ISO-8859-1");
  EXPECT_EQ(1, iconv_valid(cd));
  iconv_close(cd);
}

// --- UTF-16 and UTF-8 ----------------------------------------------------------

using Units = std::vector<uint16_t>;

// Three bytes per unit suffice: a single unit needs at most 3, and a surrogate pair takes 4 for
// its two units. The extra byte holds the terminator.
std::string Utf8Of(const Units& units, bool strict) {
  std::string out(3 * units.size() + 1, 'X');
  const size_t n = process_utf16ToUtf8(units.data(), units.size(), out.data(), strict);
  // The buffer starts as all 'X', so a NUL in front proves that the refusal emptied it.
  if (n == kNotUtf8Text) return out[0] == '\0' ? "<refused>" : "<refused, dest not emptied>";
  EXPECT_EQ('\0', out[n]);
  return out.substr(0, n);
}

struct Utf16Case {
  const char* name;
  Units units;
  const char* strict;   // the UTF-8, or "<refused>"
  const char* lenient;  // with U+FFFD for what UTF-8 cannot carry
};

class Utf16ToUtf8Test : public ::testing::TestWithParam<Utf16Case> {};

TEST_P(Utf16ToUtf8Test, EncodesOrRefuses) {
  EXPECT_EQ(GetParam().strict, Utf8Of(GetParam().units, true));
  EXPECT_EQ(GetParam().lenient, Utf8Of(GetParam().units, false));
}

// Emoji: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, four bytes. In HighBeforeHigh only the first
// unit is replaced; the second still pairs with the low one. Unit 0 is treated like a lone
// surrogate, so no NUL appears inside the text. Literals are split before "b" because a hex escape
// would swallow it as another digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf16ToUtf8Test,
    ::testing::Values(
        Utf16Case{"Empty", {}, "", ""},
        Utf16Case{"AsciiLatinCjk", {'a', 0xE9, 0x4E2D}, "a\xC3\xA9\xE4\xB8\xAD", "a\xC3\xA9\xE4\xB8\xAD"},
        Utf16Case{"Emoji", {0xD83D, 0xDE00}, "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        Utf16Case{"ClefBetweenLetters",
                  {'a', 0xD834, 0xDD1E, 'b'},
                  "a\xF0\x9D\x84\x9E"
                  "b",
                  "a\xF0\x9D\x84\x9E"
                  "b"},
        Utf16Case{"HighestCodePoint", {0xDBFF, 0xDFFF}, "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        Utf16Case{"LoneHighAtTheEnd", {'a', 0xD800}, "<refused>", "a\xEF\xBF\xBD"},
        Utf16Case{"LoneLow",
                  {0xDC00, 'b'},
                  "<refused>",
                  "\xEF\xBF\xBD"
                  "b"},
        Utf16Case{"ReversedPair", {0xDE00, 0xD83D}, "<refused>", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        Utf16Case{"HighBeforeHigh", {0xD83D, 0xD83D, 0xDE00}, "<refused>", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
        Utf16Case{"Nul",
                  {'a', 0, 'b'},
                  "<refused>",
                  "a\xEF\xBF\xBD"
                  "b"}),
    [](const auto& row) { return row.param.name; });

// No sequence yields more units than it has bytes, so one unit per byte is enough. The 0xAAAA
// filler exposes a returned count that covers units never written.
Units Utf16Of(const std::string& text) {
  Units out(text.size() + 1, 0xAAAA);
  out.resize(process_utf8ToUtf16(text.data(), text.size(), out.data()));
  return out;
}

struct Utf8Case {
  const char* name;
  std::string text;
  Units units;
};

class Utf8ToUtf16Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8ToUtf16Test, DecodesWithOneReplacementPerIllFormedPart) {
  EXPECT_EQ(GetParam().units, Utf16Of(GetParam().text));
}

constexpr uint16_t R = 0xFFFD;

// A truncated but valid prefix gives one replacement: F0 9F 98 becomes a single R. Where the
// second byte is not allowed after the lead, as in E0 80 AF or ED A0 BD, each byte gets its own.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8ToUtf16Test,
    ::testing::Values(
        Utf8Case{"AsciiLatinCjk", "a\xC3\xA9\xE4\xB8\xAD", {'a', 0xE9, 0x4E2D}},
        Utf8Case{"EmojiAndClef", "\xF0\x9F\x98\x80\xF0\x9D\x84\x9E", {0xD83D, 0xDE00, 0xD834, 0xDD1E}},
        Utf8Case{"HighestCodePoint", "\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},
        Utf8Case{"Latin1Byte", "caf\xE9", {'c', 'a', 'f', R}}, Utf8Case{"CutShort", "\xF0\x9F\x98", {R}},
        Utf8Case{"CutShortBeforeAscii", "\xE4\xB8x", {R, 'x'}},
        Utf8Case{"StrayContinuation",
                 "\x80"
                 "a",
                 {R, 'a'}},
        Utf8Case{"Overlong", "\xC0\x80", {R, R}}, Utf8Case{"OverlongThreeBytes", "\xE0\x80\xAF", {R, R, R}},
        Utf8Case{"EncodedSurrogates", "\xED\xA0\xBD", {R, R, R}},
        Utf8Case{"AboveTheLastCodePoint", "\xF4\x90\x80\x80", {R, R, R, R}},
        Utf8Case{"NeverALead", "\xFF\xF5", {R, R}}),
    [](const auto& row) { return row.param.name; });

// Unit 0 becomes C0 80, keeping NUL out of the text, and each half of a pair is encoded alone in 3
// bytes. The five units take 1 + 2 + 3 + 3 + 2 = 11 bytes, within the 16 provided.
TEST(ModifiedUtf8, NulAndEachSurrogateHaveTheirOwnSequences) {
  const Units units{'a', 0, 0xD83D, 0xDE00, 0xE9};
  std::string out(3 * units.size() + 1, 'X');
  const size_t n = process_utf16ToModifiedUtf8(units.data(), units.size(), out.data());
  EXPECT_EQ("a\xC0\x80\xED\xA0\xBD\xED\xB8\x80\xC3\xA9", out.substr(0, n));
  EXPECT_EQ('\0', out[n]);
}

// The longest encodings fit the room the callers give: 3 bytes per unit.
TEST(Utf16ToUtf8, WorstCaseFitsThreeBytesPerUnit) {
  const Units bmp(1000, 0xFFFF);
  EXPECT_EQ(3000u, Utf8Of(bmp, true).size());
  // A high surrogate followed by another never pairs, so each becomes a 3-byte U+FFFD. This needs
  // the lenient mode, since strict refuses such text.
  Units lone(1000, 0xD800);
  EXPECT_EQ(3000u, Utf8Of(lone, false).size());
}

}  // namespace
