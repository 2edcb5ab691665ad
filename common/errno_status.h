// Mappings from an errno to a status code, as constexpr tables beside the
// code that reads them. Header-only and free of library calls, so that the
// child's steps can use them too.
#pragma once

#include <cstdint>
#include <span>

struct ErrnoStatus {
  int err;
  int32_t status;
};

// The status of the first row for `err`, else `otherwise`.
constexpr int32_t StatusForErrno(std::span<const ErrnoStatus> table, int err, int32_t otherwise) {
  for (const ErrnoStatus& row : table) {
    if (row.err == err) return row.status;
  }
  return otherwise;
}

constexpr bool IsOneOf(std::span<const int> errors, int err) {
  for (const int e : errors) {
    if (e == err) return true;
  }
  return false;
}
