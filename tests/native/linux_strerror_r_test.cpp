#include "common/linux_strerror_r.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace {

TEST(StrerrorR, KnownNumberGivesTheSystemText) {
  char buf[1024];
  ASSERT_EQ(0, process_strerror_r(ENOENT, buf, sizeof buf));
  EXPECT_STREQ("No such file or directory", buf);
}

TEST(StrerrorR, TooSmallOrMissingBufferIsErange) {
  const size_t len = strlen("No such file or directory");
  // At 25, the text's own length, only the terminator lacks room; 26 succeeds below.
  for (size_t size : {size_t{0}, size_t{1}, len}) {
    char buf[64];
    errno = 0;
    EXPECT_EQ(-1, process_strerror_r(ENOENT, size == 0 ? nullptr : buf, size)) << size;
    EXPECT_EQ(ERANGE, errno) << size;
  }
  char exact[64];
  EXPECT_EQ(0, process_strerror_r(ENOENT, exact, len + 1));
}

}  // namespace
