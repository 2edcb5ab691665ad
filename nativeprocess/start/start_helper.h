// The start helper (start_helper_main.cpp) as the library runs it: the
// program's bytes are part of the library, copied once into a sealed
// in-memory file, so that the helper always matches the library that runs it
// (an upgrade of the installed files cannot break a running server, and
// nothing else has to be installed or found).
#pragma once

#include "common/export.h"

// The helper's name: of its in-memory file and its argv[0], so that ps and
// /proc tell it apart while it prepares a child.
inline constexpr char kStartHelperName[] = "tolvane-start";

// The helper's descriptor (close-on-exec), or -1 with errno set when it
// cannot be had here (no in-memory files, a policy that forbids running them,
// no memory). Checked at every call, so a descriptor that somebody closed and
// whose number now names another file is never run.
NP_HIDDEN int StartHelperDescriptor();
