// Codepage conversion: the copy lists, the converter path and its bounds.
#include "unix_process_strutil.h"

#include <gtest/gtest.h>
#include <langinfo.h>

#include <clocale>
#include <cstring>
#include <string>

namespace {

// Switches this process's locale for one test (the library never does).
class LocaleScope {
 public:
  explicit LocaleScope(const char* name) : saved_(setlocale(LC_ALL, nullptr)) {
    ok_ = setlocale(LC_ALL, name) != nullptr;
  }
  ~LocaleScope() { setlocale(LC_ALL, saved_.c_str()); }
  bool ok() const { return ok_; }

 private:
  std::string saved_;
  bool ok_ = false;
};

TEST(Converter, Utf8LocaleCopiesBothWays) {
  LocaleScope utf8("C.UTF-8");
  ASSERT_TRUE(utf8.ok());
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
  EXPECT_EQ(out, process_stringConverterToUTF8(out, "abcdef", sizeof out));
  EXPECT_STREQ("abc", out);
  char one[1] = {'x'};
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
  EXPECT_EQ(nullptr, process_stringConverterToUTF8(out, "caf\xe9", sizeof out));
  EXPECT_EQ(nullptr, process_stringConverterFromUTF8(out, "caf\xc3\xa9", sizeof out));
}

TEST(Converter, NullSourceOrDestinationGivesNull) {
  char out[8] = "keep";
  EXPECT_EQ(nullptr, process_stringConverterToUTF8(out, nullptr, sizeof out));
  EXPECT_EQ(nullptr, process_stringConverterFromUTF8(nullptr, "x", 8));
  EXPECT_EQ(nullptr, process_stringConverter(out, nullptr, sizeof out, "UTF-8", "UTF-16"));
  EXPECT_STREQ("keep", out);
}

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
  EXPECT_EQ(0, iconv_valid(reinterpret_cast<iconv_t>(-1)));
  iconv_t cd = iconv_open("UTF-8", "ISO-8859-1");
  EXPECT_EQ(1, iconv_valid(cd));
  iconv_close(cd);
}

}  // namespace
