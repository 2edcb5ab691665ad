// Heap arrays of heap strings, as the natives hand them to the process core.
#include "base/cstr_array.h"

#include <cstdint>
#include <cstdlib>

namespace {

// A string array is preceded by one hidden slot holding its number of
// entries, so that ReleaseCStrArray frees every string, also those after a
// null entry (a null Java element), which a walk to the first null would leak.
constexpr size_t kHeaderSlots = 1;

}  // namespace

char** process_AllocCStrArray(size_t entries) {
  auto** block = static_cast<char**>(calloc(entries + 1 + kHeaderSlots, sizeof(char*)));
  if (block == nullptr) return nullptr;
  block[0] = reinterpret_cast<char*>(static_cast<uintptr_t>(entries));
  return block + kHeaderSlots;
}

size_t process_CStrArrayEntries(char* const* array) {
  return static_cast<size_t>(reinterpret_cast<uintptr_t>(array[-1]));
}

void ReleaseCStrArray(char** array) {
  if (array == nullptr) return;
  const size_t entries = process_CStrArrayEntries(array);
  for (size_t i = 0; i < entries; ++i) free(array[i]);
  free(array - kHeaderSlots);
}
