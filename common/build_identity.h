// The build's identity, "<version> <build>", as the note of common/build_identity.S
// carries it.
#pragma once

extern "C" __attribute__((visibility("hidden"))) const char tolvane_build_identity[];
