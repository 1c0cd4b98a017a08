// The command word "tray" on Windows: one instance per sign-in session, its own log file, the
// icon on this thread.
#include <windows.h>

#include <chrono>
#include <thread>

#include "appbase/paths.h"
#include "tray/app.h"
#include "appbase/winargs.h"
#include "base/log.h"
#include "base/text.h"
#include "win/dll.h"

namespace tray {

namespace {

constexpr wchar_t kMutexName[] = L"Local\\KestrelvaneTray";
constexpr int kRelaunchWaits = 40;
constexpr auto kRelaunchWait = std::chrono::milliseconds(250);

// Closes the mutex handle when runTray returns (which releases it, ending this instance).
struct handleGuard {
  HANDLE h = nullptr;
  ~handleGuard() {
    if (h) CloseHandle(h);
  }
};

}  // namespace

base::Status startInstalledExe(const std::vector<std::string>& args) {
  const std::wstring exe = app::installedExe().wstring();
  std::vector<std::string> all{app::pathText(app::installedExe())};
  all.insert(all.end(), args.begin(), args.end());
  std::wstring cmd = base::Wide(app::windowsCommandLine(all));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    return base::Fail(win::LastError());
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

base::Status runTray(const app::options& o) { return runTrayWith(o, trayEnv{}); }

base::Status runTrayWith(const app::options& o, trayEnv env) {
  handleGuard mutex;
  for (int attempt = 0;; ++attempt) {
    mutex.h = CreateMutexW(nullptr, TRUE, kMutexName);
    const DWORD err = GetLastError();
    if (mutex.h && err != ERROR_ALREADY_EXISTS) break;
    if (!mutex.h && err != ERROR_ALREADY_EXISTS) return base::Fail(win::Win32Error(err));
    // Another instance holds it. Our handle must go, or the mutex would outlive its owner.
    if (mutex.h) CloseHandle(mutex.h);
    mutex.h = nullptr;
    if (!o.Relaunched || attempt >= kRelaunchWaits) return {};
    std::this_thread::sleep_for(kRelaunchWait);
  }

  app::logToFile("tray");
  base::Logf("Kestrelvane %s tray icon", app::kVersion);

  trayApp application(o, std::move(env));
  return tray::Run(application.iconOptions(trayIcons()),
                   [&application](std::shared_ptr<tray::Tray> t) { application.ready(std::move(t)); });
}

}  // namespace tray
