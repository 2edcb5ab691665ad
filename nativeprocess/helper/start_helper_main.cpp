// The start helper: a small static program that the library carries inside
// itself and runs (from a sealed in-memory file) as the first program of a
// child whose credentials are to change. It prepares that child in its own
// address space, with the steps every child runs, and execs the program; a
// child in the parent's memory only ever execs this helper. It is static so
// that nothing of the parent's environment (LD_PRELOAD, LD_LIBRARY_PATH) can
// put code into a process that is about to change its credentials, and
// without any C library (start_helper_libc.cpp is its run time).
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "base/status_codes.h"
#include "child/child_steps.h"
#include "helper/plan_codec.h"

namespace {

// The parent's capabilities: the exec gave a root helper all of the bounding
// set. A failure leaves the helper with what it has; the parent only runs
// the helper where it can take the parent's sets (see the launch).
void TakeParentsCapabilities(const HelperStart& start) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  for (size_t word = 0; word < 2; ++word) {
    data[word].effective = start.capabilities[word * 3];
    data[word].permitted = start.capabilities[word * 3 + 1];
    data[word].inheritable = start.capabilities[word * 3 + 2];
  }
  syscall(SYS_capset, &header, data);
}

}  // namespace

extern "C" int HelperMain(int argc, char** argv) {
  // The library's check that this program can run at all here.
  if (argc > 1 && strcmp(argv[1], "probe") == 0) return 0;
  ChildPlan plan;
  HelperStart start;
  if (!DecodeChildPlan(environ, &plan, &start)) {
    if (start.writeEnd > 2) WriteExecOutcome(start.writeEnd, EINVAL, PROC_SYSTEM_ERR);
    return 127;
  }
  // No environment of its own for the program: the plan's, or none at all.
  if (plan.environment == nullptr) environ = nullptr;
  const int writeEnd = ChildKeepOnlyOwnDescriptors(start.writeEnd, {}, plan.additions.descriptors);
  TakeParentsCapabilities(start);
  ChildSetSignalMask(&start.mask);
  const ChildTrace trace{start.trace};
  trace.Line("Process ID being reset for Linux after FORK.  Pid is: %d\n",
             static_cast<int>(syscall(SYS_getpid)));
  RunChildSteps(plan, writeEnd, start.attached, trace, nullptr);
}
