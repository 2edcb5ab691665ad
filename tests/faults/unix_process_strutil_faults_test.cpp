// Codepage conversion when the system's converter cannot be had: the open
// refused, or any allocation inside it failing.
#include <gtest/gtest.h>
#include <langinfo.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/unix_process_strutil.h"
#include "fault_fixture.h"

namespace {

using faults::Fault;

class IconvOpenRefused : public ::testing::TestWithParam<int> {};

TEST_P(IconvOpenRefused, EveryConversionGivesNullAndAnEmptyDestination) {
  ASSERT_TRUE(faults::ShimLoaded());
  // The test process runs in the C locale, whose codeset is not in the copy
  // lists, so both directions need the converter.
  ASSERT_STRNE("UTF-8", nl_langinfo(CODESET));
  const faults::Resources before;
  using Convert = char* (*)(char*, const char*, size_t);
  for (Convert convert : {Convert{process_stringConverterToUTF8}, Convert{process_stringConverterFromUTF8},
                          Convert{[](char*d, const char*s, size_t n) {
                            return process_stringConverter(d, s, n, "ISO-8859-1", "UTF-8");
                          }}}) {
    char out[32];
    memset(out, 'x', sizeof out);
    long left = 0;
    {
      Fault refused("iconv_open", 1, GetParam());
      left = faults::BlocksLeft([&] { EXPECT_EQ(nullptr, convert(out, "plain text", sizeof out)); });
      EXPECT_EQ(1, faults::Injected("iconv_open"));
    }
    EXPECT_STREQ("", out);
    EXPECT_EQ(0, left);
  }
  faults::ExpectNothingLeft(before, "iconv_open refused");
}

INSTANTIATE_TEST_SUITE_P(Errors, IconvOpenRefused, ::testing::Values(EINVAL, EMFILE, ENFILE, ENOMEM));

// Fails the 1st, then the 2nd, ... allocation of one conversion (the C
// library's converter allocates per open) until a run sees no allocation
// left to fail. Each run either converts correctly or reports null, and
// frees whatever it got.
TEST(ConverterAllocation, EachFailingAllocationGivesNullOrTheRightTextAndLeaksNothing) {
  ASSERT_TRUE(faults::ShimLoaded());
  // The first open of a codeset pair loads and keeps the C library's
  // converter tables for the life of the process; that is no leak of ours.
  char warm[64];
  ASSERT_NE(nullptr, process_stringConverter(warm, "x", sizeof warm, "ISO-8859-1", "UTF-8"));
  const faults::Resources before;
  for (const char* fn : {"malloc", "calloc", "realloc"}) {
    char out[64];
    char* result = nullptr;
    const int failed = faults::FailEachInTurn(
        fn, faults::Plan(1, ENOMEM), 500,
        [&] { result = process_stringConverter(out, "gr\xfc\xdf", sizeof out, "ISO-8859-1", "UTF-8"); },
        [&](int nth) {
          if (result != nullptr) {
            EXPECT_STREQ("gr\xc3\xbc\xc3\x9f", out) << fn << " #" << nth;
          }
        });
    RecordProperty(std::string(fn) + "_failures_injected", failed);
  }
  faults::ExpectNothingLeft(before, "allocation failures in the converter");
}

}  // namespace
