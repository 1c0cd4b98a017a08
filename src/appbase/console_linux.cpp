#include <unistd.h>

#include <atomic>

#include "appbase/console.h"

namespace app {

namespace {
std::atomic<bool> g_color{false};
}

// A Linux process started from a terminal has it already; one started without cannot get one.
bool useConsole(bool) {
  setupConsole();
  return false;
}

void setupConsole() { g_color = isatty(STDOUT_FILENO) == 1; }

bool colorEnabled() { return g_color; }

const char* osName() { return "linux"; }

}  // namespace app
