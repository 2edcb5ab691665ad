// A child step that breaks the rules, for the check's own test: it must be
// caught by name.
#include <signal.h>
#include <cstdlib>

extern "C" void* ForbiddenStep(int sig) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  if (sigaction(sig, &action, nullptr) != 0) return nullptr;
  return malloc(16);
}
