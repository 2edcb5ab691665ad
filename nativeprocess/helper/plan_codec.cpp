// Encoding and decoding of the start helper's plan.
//
// Entry 0: kPlanEntryName followed by decimal numbers separated by spaces, in
// the order of the Field enumeration. Then the strings that are present, in
// this order: working directory, the three redirect names, group name, user
// name, executable, the argument vector, the PATH candidates, the program's
// environment; when descriptors are to be placed, one entry of their
// pairs (target, then source, in decimal, separated by spaces); last, when
// the start asks for bounds, their entry (see EncodeBounds).
#include "helper/plan_codec.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum Flag : unsigned {
  kWorkingDirectory = 1U << 0,
  kStdHandles = 1U << 1,
  kStdin = 1U << 2,  // then kStdin << 1 and << 2 for output and error
  kGroup = 1U << 5,
  kUser = 1U << 6,
  kEnvpPresent = 1U << 7,
  kMergedHasEnvironment = 1U << 8,
  kSearchPath = 1U << 9,
  kForcePrimaryGroup = 1U << 10,
  kGroupFound = 1U << 11,
  kUserFound = 1U << 12,
  kCandidates = 1U << 14,
  kEnvironment = 1U << 15,
  kAttached = 1U << 16,
  kNewSession = 1U << 17,
  kDescriptors = 1U << 18,
  kBounds = 1U << 19,
};

// Room for the placement entry: two numbers of at most 11 characters and
// their separators per descriptor.
constexpr size_t kPlacementTextSize = kMaxPlacedDescriptors * 24 + 1;

enum Field : int {
  kWriteEnd,
  kFlags,
  kPriority,
  kUmask,
  kProcessGroup,
  kGroupId,
  kUserId,
  kUserPrimaryGroupId,
  kNoCandidateErrno,
  kTraceEnabled,
  kTraceEntryExit,
  kTracePid,
  kTraceThread,
  kMask,
  kArguments,
  kCandidateCount,
  kEnvironmentCount,
  kCapabilities,
  kFieldCount = kCapabilities + 6
};

size_t Count(char* const* array) {
  size_t n = 0;
  if (array != nullptr) {
    while (array[n] != nullptr) ++n;
  }
  return n;
}

uint64_t MaskBits(const sigset_t& mask) {
  uint64_t bits = 0;
  for (int sig = 1; sig <= 64; ++sig) {
    if (sig < NSIG && sigismember(&mask, sig) == 1) bits |= uint64_t{1} << (sig - 1);
  }
  return bits;
}

void SetMaskBits(sigset_t* mask, uint64_t bits) {
  sigemptyset(mask);
  for (int sig = 1; sig <= 64 && sig < NSIG; ++sig) {
    if ((bits & (uint64_t{1} << (sig - 1))) != 0) sigaddset(mask, sig);
  }
}

// --- The bounds entry ---------------------------------------------------------
//
// Decimal numbers separated by spaces: the count of limits, whether an OOM
// score adjustment is asked and its value, no new privileges, whether
// ambient capabilities are asked and their set, the parent-death signal and
// the parent expected; then resource, soft and hard value of each limit
// (18446744073709551615 for unlimited). Absent when nothing is asked.

// Eight numbers of at most 20 characters, three per limit, and separators.
constexpr size_t kBoundsTextSize = (8 + 3 * kLimitCount) * 22 + 1;

// The entry into `text` (kBoundsTextSize bytes): its size with the
// terminator, 0 when the start asks for no bounds.
size_t EncodeBounds(const ChildBounds& bounds, char* text) {
  if (!bounds.Any() || bounds.limitCount < 0 || bounds.limitCount > kLimitCount) return 0;
  int length =
      snprintf(text, kBoundsTextSize, "%d %d %d %d %d %" PRIu64 " %d %d", bounds.limitCount,
               bounds.oomScoreAdjustAsked ? 1 : 0, bounds.oomScoreAdjust, bounds.noNewPrivileges ? 1 : 0,
               bounds.ambientAsked ? 1 : 0, bounds.ambientCapabilities, bounds.deathSignal,
               static_cast<int>(bounds.expectedParent));
  for (int i = 0; i < bounds.limitCount; ++i) {
    const ChildLimit& l = bounds.limits[i];
    length += snprintf(text + length, kBoundsTextSize - static_cast<size_t>(length),
                       " %d %" PRIu64 " %" PRIu64, l.resource, l.soft, l.hard);
  }
  return static_cast<size_t>(length) + 1;
}

// The entry back into bounds; false when it is not well formed (a limit
// outside the kernel's numbers included).
bool DecodeBounds(const char* text, ChildBounds* bounds) {
  const char* p = text;
  bool wellFormed = true;
  auto number = [&p, &wellFormed](bool isUnsigned) -> uint64_t {
    char* end = nullptr;
    errno = 0;
    const uint64_t value = isUnsigned ? strtoull(p, &end, 10) : static_cast<uint64_t>(strtoll(p, &end, 10));
    wellFormed = wellFormed && end != p && errno == 0;
    p = end;
    return value;
  };
  const auto count = static_cast<int64_t>(number(false));
  bounds->oomScoreAdjustAsked = number(false) != 0;
  bounds->oomScoreAdjust = static_cast<int>(number(false));
  bounds->noNewPrivileges = number(false) != 0;
  bounds->ambientAsked = number(false) != 0;
  bounds->ambientCapabilities = number(true);
  bounds->deathSignal = static_cast<int>(number(false));
  bounds->expectedParent = static_cast<pid_t>(number(false));
  if (!wellFormed || count < 0 || count > kLimitCount) return false;
  bounds->limitCount = static_cast<int>(count);
  for (int i = 0; i < bounds->limitCount && wellFormed; ++i) {
    const auto resource = static_cast<int64_t>(number(false));
    bounds->limits[i] = ChildLimit{static_cast<int>(resource), number(true), number(true)};
    wellFormed = wellFormed && resource >= 0 && resource < kLimitCount;
  }
  return wellFormed && *p == '\0';
}

}  // namespace

char** EncodeChildPlan(const ChildPlan& plan, char* const* environment, const HelperStart& start) {
  const char* strings[6] = {plan.workingDirectory,
                            plan.stdHandleFiles != nullptr ? plan.stdHandleFiles[0] : nullptr,
                            plan.stdHandleFiles != nullptr ? plan.stdHandleFiles[1] : nullptr,
                            plan.stdHandleFiles != nullptr ? plan.stdHandleFiles[2] : nullptr,
                            plan.groupName,
                            plan.userName};
  unsigned flags = 0;
  if (plan.workingDirectory != nullptr) flags |= kWorkingDirectory;
  if (plan.stdHandleFiles != nullptr) flags |= kStdHandles;
  for (int d = 0; d < 3; ++d) {
    if (strings[1 + d] != nullptr) flags |= kStdin << d;
  }
  if (plan.groupName != nullptr) flags |= kGroup;
  if (plan.userName != nullptr) flags |= kUser;
  if (plan.envpPresent) flags |= kEnvpPresent;
  if (plan.mergedHasEnvironment) flags |= kMergedHasEnvironment;
  if (plan.searchPath) flags |= kSearchPath;
  if (plan.identity.forcePrimaryGroup) flags |= kForcePrimaryGroup;
  if (plan.identity.groupFound) flags |= kGroupFound;
  if (plan.identity.userFound) flags |= kUserFound;
  if (plan.candidates != nullptr) flags |= kCandidates;
  if (environment != nullptr) flags |= kEnvironment;
  if (start.attached) flags |= kAttached;
  if (plan.additions.newSession) flags |= kNewSession;
  const std::span<const PlacedDescriptor> placed = plan.additions.descriptors;
  if (placed.size() > kMaxPlacedDescriptors) return nullptr;
  if (!placed.empty()) flags |= kDescriptors;
  char bounds[kBoundsTextSize];
  const size_t boundsBytes = EncodeBounds(plan.additions.bounds, bounds);
  if (boundsBytes != 0) flags |= kBounds;

  const size_t arguments = Count(plan.cmdLine);
  const size_t candidates = Count(plan.candidates);
  const size_t variables = Count(environment);
  char numbers[512];
  const int length = snprintf(
      numbers, sizeof numbers,
      "%s%d %u %" PRId64 " %" PRId64 " %d %u %u %u %d %d %d %d %u %" PRIu64 " %zu %zu %zu %u %u %u %u %u %u",
      kPlanEntryName, start.writeEnd, flags, plan.priority, plan.umask, plan.processGroup,
      static_cast<unsigned>(plan.identity.groupId), static_cast<unsigned>(plan.identity.userId),
      static_cast<unsigned>(plan.identity.userPrimaryGroupId), plan.noCandidateErrno, start.trace.enabled,
      start.trace.entryExit, start.trace.pid, start.trace.thread, MaskBits(start.mask), arguments, candidates,
      variables, start.capabilities[0], start.capabilities[1], start.capabilities[2], start.capabilities[3],
      start.capabilities[4], start.capabilities[5]);
  if (length < 0 || static_cast<size_t>(length) >= sizeof numbers) return nullptr;

  char placement[kPlacementTextSize];
  size_t placementLength = 0;
  for (const PlacedDescriptor& p : placed) {
    placementLength +=
        static_cast<size_t>(snprintf(placement + placementLength, sizeof placement - placementLength,
                                     "%s%d %d", placementLength == 0 ? "" : " ", p.target, p.source));
  }
  const size_t placementBytes = placed.empty() ? 0 : placementLength + 1;

  // One block: the pointer array, then the number entry and the placement
  // entry. The strings are the plan's own; the exec copies them all.
  const size_t entries = 1 + 6 + 1 + arguments + candidates + variables + 1 + 1 + 1;
  char* block = static_cast<char*>(
      malloc(entries * sizeof(char*) + static_cast<size_t>(length) + 1 + placementBytes + boundsBytes));
  if (block == nullptr) return nullptr;
  auto** out = reinterpret_cast<char**>(block);
  char* text = block + entries * sizeof(char*);
  memcpy(text, numbers, static_cast<size_t>(length) + 1);
  char* placementText = text + length + 1;
  if (placementBytes != 0) memcpy(placementText, placement, placementBytes);
  char* boundsText = placementText + placementBytes;
  if (boundsBytes != 0) memcpy(boundsText, bounds, boundsBytes);
  size_t n = 0;
  out[n++] = text;
  for (const char* s : strings) {
    if (s != nullptr) out[n++] = const_cast<char*>(s);
  }
  out[n++] = const_cast<char*>(plan.executable);
  for (size_t i = 0; i < arguments; ++i) out[n++] = plan.cmdLine[i];
  for (size_t i = 0; i < candidates; ++i) out[n++] = plan.candidates[i];
  for (size_t i = 0; i < variables; ++i) out[n++] = environment[i];
  if (placementBytes != 0) out[n++] = placementText;
  if (boundsBytes != 0) out[n++] = boundsText;
  out[n] = nullptr;
  return out;
}

namespace {

// The placement entry back into pairs; false when it is not well formed.
bool DecodePlacement(const char* text, ChildAdditions* additions) {
  auto* placed = static_cast<PlacedDescriptor*>(calloc(kMaxPlacedDescriptors, sizeof(PlacedDescriptor)));
  if (placed == nullptr) return false;
  size_t count = 0;
  const char* p = text;
  bool wellFormed = true;
  while (wellFormed && *p != '\0' && count < kMaxPlacedDescriptors) {
    char* end = nullptr;
    errno = 0;
    const long target = strtol(p, &end, 10);
    wellFormed = end != p && errno == 0;
    p = end;
    const long source = wellFormed ? strtol(p, &end, 10) : 0;
    wellFormed = wellFormed && end != p && errno == 0;
    p = end;
    placed[count++] = PlacedDescriptor{static_cast<int>(target), static_cast<int>(source)};
  }
  if (!wellFormed || *p != '\0') {
    free(placed);
    return false;
  }
  additions->descriptors = std::span<const PlacedDescriptor>(placed, count);
  return true;
}

}  // namespace

bool DecodeChildPlan(char* const* helperEnvironment, ChildPlan* plan, HelperStart* start) {
  if (helperEnvironment == nullptr || helperEnvironment[0] == nullptr) return false;
  const char* entry = helperEnvironment[0];
  const size_t nameLength = sizeof kPlanEntryName - 1;
  if (strncmp(entry, kPlanEntryName, nameLength) != 0) return false;
  const char* p = entry + nameLength;
  int64_t field[kFieldCount];
  uint64_t mask = 0;
  for (int f = 0; f < kFieldCount; ++f) {
    char* end = nullptr;
    errno = 0;
    if (f == kMask) {
      mask = strtoull(p, &end, 10);
      field[f] = 0;
    } else {
      field[f] = strtoll(p, &end, 10);
    }
    if (end == p || errno != 0) return false;
    if (f == kWriteEnd) start->writeEnd = static_cast<int>(field[f]);
    p = end;
  }
  const auto flags = static_cast<unsigned>(field[kFlags]);
  const auto arguments = static_cast<size_t>(field[kArguments]);
  const auto candidates = static_cast<size_t>(field[kCandidateCount]);
  const auto variables = static_cast<size_t>(field[kEnvironmentCount]);

  char* const* s = helperEnvironment + 1;
  auto next = [&s]() -> char* { return *s == nullptr ? nullptr : *s++; };
  plan->workingDirectory = (flags & kWorkingDirectory) != 0 ? next() : nullptr;
  if ((flags & kStdHandles) != 0) {
    auto** handles = static_cast<char**>(calloc(3, sizeof(char*)));
    if (handles == nullptr) return false;
    for (int d = 0; d < 3; ++d) handles[d] = (flags & (kStdin << d)) != 0 ? next() : nullptr;
    plan->stdHandleFiles = handles;
  }
  plan->groupName = (flags & kGroup) != 0 ? next() : nullptr;
  plan->userName = (flags & kUser) != 0 ? next() : nullptr;
  plan->executable = next();
  if (plan->executable == nullptr) return false;

  // A count cannot be more than the entries that follow (a negative one
  // reads as a huge one): the array's size would wrap around.
  size_t remaining = 0;
  while (s[remaining] != nullptr) ++remaining;
  auto take = [&next, remaining](size_t count, size_t room) -> char** {
    if (count > remaining) return nullptr;
    auto** array = static_cast<char**>(calloc(count + room + 1, sizeof(char*)));
    if (array == nullptr) return nullptr;
    for (size_t i = 0; i < count; ++i) {
      array[room + i] = next();
      if (array[room + i] == nullptr) {
        free(array);
        return nullptr;
      }
    }
    return array;
  };
  plan->cmdLine = take(arguments, 0);
  if (plan->cmdLine == nullptr) return false;
  if ((flags & kCandidates) != 0) {
    plan->candidates = take(candidates, 0);
    if (plan->candidates == nullptr) return false;
  }
  if ((flags & kEnvironment) != 0) {
    plan->environment = take(variables, 0);
    if (plan->environment == nullptr) return false;
  }
  if ((flags & kDescriptors) != 0) {
    const char* placement = next();
    if (placement == nullptr || !DecodePlacement(placement, &plan->additions)) return false;
  }
  if ((flags & kBounds) != 0) {
    const char* bounds = next();
    if (bounds == nullptr || !DecodeBounds(bounds, &plan->additions.bounds)) return false;
  }
  plan->additions.newSession = (flags & kNewSession) != 0;
  // The shell's argument vector for a file the kernel cannot execute:
  // /bin/sh, the name tried (filled in then), the arguments after the first.
  plan->scriptArgv = static_cast<char**>(calloc(arguments + 2, sizeof(char*)));
  if (plan->scriptArgv == nullptr) return false;
  plan->scriptArgv[0] = const_cast<char*>(kShell);
  for (size_t i = 1; i < arguments; ++i) plan->scriptArgv[i + 1] = plan->cmdLine[i];

  plan->priority = field[kPriority];
  plan->umask = field[kUmask];
  plan->processGroup = static_cast<int32_t>(field[kProcessGroup]);
  plan->identity.forcePrimaryGroup = (flags & kForcePrimaryGroup) != 0;
  plan->identity.groupFound = (flags & kGroupFound) != 0;
  plan->identity.userFound = (flags & kUserFound) != 0;
  plan->identity.groupId = static_cast<gid_t>(field[kGroupId]);
  plan->identity.userId = static_cast<uid_t>(field[kUserId]);
  plan->identity.userPrimaryGroupId = static_cast<gid_t>(field[kUserPrimaryGroupId]);
  plan->envpPresent = (flags & kEnvpPresent) != 0;
  plan->mergedHasEnvironment = (flags & kMergedHasEnvironment) != 0;
  plan->searchPath = (flags & kSearchPath) != 0;
  plan->noCandidateErrno = static_cast<int>(field[kNoCandidateErrno]);
  start->attached = (flags & kAttached) != 0;
  start->trace.enabled = static_cast<int>(field[kTraceEnabled]);
  start->trace.entryExit = static_cast<int>(field[kTraceEntryExit]);
  start->trace.pid = static_cast<int>(field[kTracePid]);
  start->trace.thread = static_cast<unsigned>(field[kTraceThread]);
  SetMaskBits(&start->mask, mask);
  for (int i = 0; i < 6; ++i) start->capabilities[i] = static_cast<uint32_t>(field[kCapabilities + i]);
  return true;
}
