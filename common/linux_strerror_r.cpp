// Thread-safe system error text. glibc offers two strerror_r flavours; the
// GNU one (selected by _GNU_SOURCE) may return a static string instead of
// filling the buffer, so the text is measured and copied here.
#include "common/linux_strerror_r.h"

#include <cerrno>
#include <cstring>

#include "common/unix_process_strutil.h"

int process_strerror_r(int errnum, char* buf, size_t size) {
  if (buf == nullptr || size == 0) {
    errno = ERANGE;
    return -1;
  }
  char scratch[1024];
  const char* text = strerror_r(errnum, scratch, sizeof scratch);
  if (text == nullptr) return -1;
  if (strlen(text) >= size) {
    errno = ERANGE;
    return -1;
  }
  process_boundedCopy(buf, text, size);
  return 0;
}
