/*
 * Moves a thread to the desktop receiving input by opening that desktop, comparing its name with
 * the thread's current one and switching only when they differ. A table keyed by thread id, shared
 * by all threads under tableMu, remembers the handle each thread was last put on, so that it can
 * be closed after the next successful move. Process DPI awareness is set here too, falling back to
 * the older call when the newer one is missing or refuses.
 */
#include "win/desktop.h"

#include <mutex>
#include <unordered_map>

#include "base/text.h"
#include "win/dll.h"

namespace win {

namespace {

// STANDARD_RIGHTS_REQUIRED with every desktop-specific right.
constexpr ACCESS_MASK kDesktopAccess = 0xF01FF;

LateFunction<decltype(&::OpenInputDesktop)> openInputDesktop(L"user32.dll", "OpenInputDesktop");
LateFunction<decltype(&::GetThreadDesktop)> getThreadDesktop(L"user32.dll", "GetThreadDesktop");
LateFunction<decltype(&::SetThreadDesktop)> setThreadDesktop(L"user32.dll", "SetThreadDesktop");
LateFunction<decltype(&::CloseDesktop)> closeDesktop(L"user32.dll", "CloseDesktop");
LateFunction<decltype(&::GetUserObjectInformationW)> getUserObjectInformation(L"user32.dll",
                                                                              "GetUserObjectInformationW");
using setContextFn = BOOL(WINAPI*)(HANDLE);
LateFunction<setContextFn> setProcessDpiAwarenessContext(L"user32.dll", "SetProcessDpiAwarenessContext");
LateFunction<BOOL(WINAPI*)()> setProcessDPIAware(L"user32.dll", "SetProcessDPIAware");

// The desktop handle FollowInputDesktop last put each thread on, kept open while in use.
std::mutex tableMu;
std::unordered_map<DWORD, HDESK>& threadDesktops() {
  static auto* table = new std::unordered_map<DWORD, HDESK>();  // lives for the process
  return *table;
}

void closeHandle(HDESK desk) {
  if (auto close = closeDesktop.Get()) (*close)(desk);
}

}  // namespace

std::string desktopName(HDESK desk) {
  auto get = getUserObjectInformation.Get();
  if (!get || !desk) return {};
  wchar_t buf[128] = {};
  DWORD needed = 0;
  if (!(*get)(desk, UOI_NAME, buf, sizeof(buf), &needed)) return {};
  buf[127] = 0;
  return base::Narrow(buf);
}

std::string ThreadDesktopName() {
  auto get = getThreadDesktop.Get();
  if (!get) return {};
  return desktopName((*get)(GetCurrentThreadId()));
}

base::Result<bool> FollowInputDesktop() {
  auto open = openInputDesktop.Get();
  if (!open) return base::Fail(open.error().Wrap("OpenInputDesktop"));
  HDESK desk = (*open)(0, FALSE, kDesktopAccess);
  if (!desk) return base::Fail(LastError().Wrap("OpenInputDesktop"));

  DWORD tid = GetCurrentThreadId();
  // The handle from GetThreadDesktop is borrowed and must not be closed; the one opened above is
  // owned here, so each return that does not switch closes it.
  if (auto get = getThreadDesktop.Get()) {
    HDESK current = (*get)(tid);
    if (current && desktopName(current) == desktopName(desk)) {
      closeHandle(desk);
      return false;
    }
  }

  auto set = setThreadDesktop.Get();
  if (!set) {
    closeHandle(desk);
    return base::Fail(set.error().Wrap("SetThreadDesktop"));
  }
  if (!(*set)(desk)) {
    // The error is read before closeHandle, because CloseDesktop may overwrite the thread's
    // last-error value.
    base::Error err = LastError();
    closeHandle(desk);
    return base::Fail(err.Wrap("SetThreadDesktop"));
  }

  // The previous handle is closed only after the switch, since CloseDesktop fails on a desktop a
  // thread is still using. On a thread's first move the new slot is null, so nothing is closed and
  // the desktop it started on is left alone.
  HDESK old = nullptr;
  {
    std::lock_guard l(tableMu);
    auto& slot = threadDesktops()[tid];
    old = slot;
    slot = desk;
  }
  if (old) closeHandle(old);
  return true;
}

void SetDPIAware() {
  // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
  if (auto set = setProcessDpiAwarenessContext.Get(); set && (*set)(reinterpret_cast<HANDLE>(-4))) return;
  if (auto set = setProcessDPIAware.Get()) (*set)();
}

}  // namespace win
