/*
 * Finds, attaches or creates a Windows console, points the C streams at it, then sets up UTF-8 and
 * colour.
 */
#include <windows.h>

#include <atomic>
#include <cstdio>

#include "appbase/console.h"
#include "base/log.h"

namespace app {

namespace {
std::atomic<bool> g_color{false};

bool usable(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
}  // namespace

bool useConsole(bool allocate) {
  // An output handle that already exists, such as a redirected file, is kept.
  if (usable(GetStdHandle(STD_OUTPUT_HANDLE))) {
    setupConsole();
    return false;
  }
  if (!AttachConsole(ATTACH_PARENT_PROCESS) && !(allocate && AllocConsole())) return false;
  // The C runtime's streams were bound to nothing at start: point them at the console.
  FILE* f = nullptr;
  if (_wfreopen_s(&f, L"CONOUT$", L"w", stdout) == 0) {
    _wfreopen_s(&f, L"CONOUT$", L"w", stderr);
    base::SetLogOutputs({base::StderrOutput()});
  }
  setupConsole();
  return true;
}

void setupConsole() {
  SetConsoleOutputCP(65001);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  // This fails for a file or pipe, so g_color keeps its initial false and no escapes are announced
  // there.
  if (!GetConsoleMode(out, &mode)) return;
  g_color = SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

bool colorEnabled() { return g_color; }

const char* osName() { return "windows"; }

}  // namespace app
