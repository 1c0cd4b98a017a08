/*
 * Signals a named global event to ask for Ctrl+Alt+Del, and probes for that event by opening it
 * without setting it.
 */
#include <windows.h>

#include "session/sas.h"
#include "win/dll.h"

namespace session {

namespace {
constexpr wchar_t kEvent[] = L"Global\\KestrelvaneSAS";
}

base::Status requestSAS() {
  HANDLE ev = OpenEventW(EVENT_MODIFY_STATE, FALSE, kEvent);
  if (!ev) return base::Fail("Ctrl+Alt+Del needs the installed Kestrelvane service");
  const BOOL ok = SetEvent(ev);
  // Read before CloseHandle(), which may overwrite the thread's last error.
  const base::Error err = ok ? base::Error() : win::LastError();
  CloseHandle(ev);
  if (!ok) return base::Fail(err);
  return {};
}

bool sasAvailable() {
  HANDLE ev = OpenEventW(SYNCHRONIZE, FALSE, kEvent);
  if (!ev) return false;
  CloseHandle(ev);
  return true;
}

}  // namespace session
