// The Win32 layer of setup, install and uninstall: elevation, the service control manager, the
// registry, the process snapshot and the message boxes. What to write and show is decided by
// the portable functions of install.h.
#include <windows.h>
// after windows.h
#include <shellapi.h>
#include <tlhelp32.h>

#include <memory>

#include "appbase/paths.h"
#include "appbase/winargs.h"
#include "base/log.h"
#include "base/text.h"
#include "cloud/link.h"
#include "install/install.h"
#include "update/update.h"
#include "win/dll.h"

namespace install {

namespace {

std::wstring W(const std::string& s) { return base::Wide(s); }

// The box has no owner window, so kAlwaysOnTop is added here to whatever flags the caller chose.
// The call blocks until the user closes the box.
void messageBox(const messageBoxText& box) {
  MessageBoxW(nullptr, W(box.text).c_str(), W(box.title).c_str(), box.flags | kAlwaysOnTop);
}

// Only an explicit Yes returns true; No, or a box that could not be shown (MessageBoxW returns 0),
// counts as a refusal.
bool confirmBox(const std::string& title, const std::string& text) {
  return MessageBoxW(nullptr, W(text).c_str(), W(title).c_str(), kConfirmFlags) == IDYES;
}

// Owns one service manager handle, either of the manager itself or of a service. Copying is
// deleted because two owners would close the same handle twice.
struct scHandle {
  SC_HANDLE h = nullptr;
  explicit scHandle(SC_HANDLE x = nullptr) : h(x) {}
  scHandle(const scHandle&) = delete;
  scHandle& operator=(const scHandle&) = delete;
  ~scHandle() { reset(); }
  // Closes the handle held so far before taking the new one, so an scHandle left empty by a failed
  // open can be filled later, as installSteps does with CreateServiceW.
  void reset(SC_HANDLE x = nullptr) {
    if (h) CloseServiceHandle(h);
    h = x;
  }
  explicit operator bool() const { return h != nullptr; }
};

// Closes the key on every way out of a scope; the registry calls fill h through its address.
struct regKey {
  HKEY h = nullptr;
  ~regKey() {
    if (h) RegCloseKey(h);
  }
};

// Tells whether this process runs with a full administrator token. A failed query reads as false,
// so installSteps refuses and runUninstall asks for elevation instead of going on without rights.
bool elevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION e{};
  DWORD n = 0;
  const bool ok = GetTokenInformation(token, TokenElevation, &e, sizeof e, &n) && e.TokenIsElevated != 0;
  CloseHandle(token);
  return ok;
}

// Gets the path by growing the buffer until it fits: GetModuleFileNameW cuts a long path and
// returns the full buffer size, so n equal to the size means "try again". The sizes go 260, 520,
// 1040 and so on up to 33280, after which it gives up.
base::Result<fs::path> runningExe() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return base::Fail(win::LastError().Wrap("find the running executable"));
    if (n < buf.size()) return fs::path(buf.substr(0, n));
    if (buf.size() >= 32768) return base::Fail("find the running executable: path too long");
    buf.resize(buf.size() * 2);
  }
}

// Starts exe with args as an ordinary child, not waited for.
base::Status startDetached(const fs::path& exe, const std::vector<std::string>& args, DWORD flags = 0) {
  // The path also goes first in the command line, because a Windows program takes the first item
  // there as its own name and would otherwise lose its first argument.
  std::vector<std::string> all{app::pathText(exe)};
  all.insert(all.end(), args.begin(), args.end());
  // CreateProcessW may write into the command line, so it gets a modifiable string and not a
  // c_str().
  std::wstring cmd = W(app::windowsCommandLine(all));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si, &pi))
    return base::Fail(win::LastError());
  // Closing these handles does not end the child; it only gives up this process's hold on it.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

// Runs exe elevated through the "runas" verb and waits for it: its exit code, or the error of
// the start (ERROR_CANCELLED when the user declined the prompt).
std::pair<uint32_t, base::Error> runElevated(const fs::path& exe, const std::vector<std::string>& args) {
  // The function is looked up on first use. A failed lookup comes back as code 0 with an error, so
  // a caller must look at the error before it takes 0 for success.
  static win::LateFunction<decltype(&::ShellExecuteExW)> shellExecuteEx(L"shell32.dll", "ShellExecuteExW");
  auto fn = shellExecuteEx.Get();
  if (!fn) return {0, fn.error()};
  // The structure below stores bare pointers, so these strings must be named locals that live
  // until the call returns.
  const std::wstring file = exe.wstring(), params = W(app::windowsCommandLine(args)),
                     dir = exe.parent_path().wstring();
  SHELLEXECUTEINFOW info{};
  static_assert(sizeof info == 112, "SHELLEXECUTEINFOW of 64-bit Windows");
  info.cbSize = sizeof info;
  // SEE_MASK_NOCLOSEPROCESS makes the call hand back the process handle that is waited on below;
  // SEE_MASK_NOASYNC makes it finish the launch before returning, since this thread runs no
  // message loop.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
  info.hwnd = nullptr;
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = params.c_str();
  info.lpDirectory = dir.c_str();
  info.nShow = SW_HIDE;
  if (!(*fn)(&info)) return {0, win::LastError()};
  // ShellExecuteExW can succeed without starting a process of its own, and then there is no handle
  // to wait on.
  if (!info.hProcess) return {0, base::Error::New("the installer didn't start")};
  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hProcess);
  return {code, base::Error()};
}

// Opening the manager with all access needs elevation, so an ordinary run of runSetup ends up in
// the registry branch, which needs read access only. With an open manager, a service that cannot
// be opened counts as not installed.
bool serviceInstalled() {
  scHandle mgr(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!mgr) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, W(kServiceKey).c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
  }
  scHandle svc(OpenServiceW(mgr.h, W(kServiceName).c_str(), SERVICE_QUERY_STATUS));
  return static_cast<bool>(svc);
}

// Asks the service to stop and waits up to about ten seconds for it.
void stopService(SC_HANDLE svc) {
  // The result of the stop request is not looked at, because the loop polls the state anyway: 40
  // rounds of 250 ms. This also covers a service that was already stopping and refuses a second
  // request. Nothing is reported on timeout; both callers go on to killAgentProcesses.
  SERVICE_STATUS st{};
  if (!QueryServiceStatus(svc, &st) || st.dwCurrentState == SERVICE_STOPPED) return;
  ControlService(svc, SERVICE_CONTROL_STOP, &st);
  for (int i = 0; i < 40; i++) {
    if (!QueryServiceStatus(svc, &st) || st.dwCurrentState == SERVICE_STOPPED) return;
    Sleep(250);
  }
}

// Ends every other copy of the agent, except the caller's parent (which waits for it).
void killAgentProcesses() {
  // The snapshot is copied into a list because it is walked twice: the parent's id must be known
  // before the first process is ended.
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return;
  std::vector<PROCESSENTRY32W> all;
  PROCESSENTRY32W e{};
  // Process32FirstW fails unless the structure's size is filled in first.
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) all.push_back(e);
  CloseHandle(snap);
  const DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  for (const auto& p : all)
    if (p.th32ProcessID == self) parent = p.th32ParentProcessID;
  for (const auto& p : all) {
    // Windows file names ignore case, so the name is lowered before shouldEnd compares it.
    const std::string name = base::LowerASCII(base::Narrow(p.szExeFile));
    if (!shouldEnd(p.th32ProcessID, name, self, parent)) continue;
    // SYNCHRONIZE is needed for the wait below; PROCESS_TERMINATE alone would not allow it.
    HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, p.th32ProcessID);
    if (!h) continue;
    // TerminateProcess returns before the process is gone. The wait of up to three seconds gives
    // Windows time to release its executable, which installSteps may replace next.
    if (TerminateProcess(h, 0)) {
      WaitForSingleObject(h, 3000);
      base::Logf("stopped running agent process %lu (%s)", static_cast<unsigned long>(p.th32ProcessID), name.c_str());
    }
    CloseHandle(h);
  }
}

// Starts the installed copy, which need not be the one running now. A failure is only logged, as
// the service works without the icon.
void startTray(const app::options& o, bool link) {
  if (auto st = startDetached(app::installedExe(), trayArgs(o, link)); !st)
    base::Logf("start tray icon: %s", st.error().Message().c_str());
}

// Writes the sign-in start of the tray icon and the entry in the list of installed programs. Both
// keys lie under HKEY_LOCAL_MACHINE, so this needs elevation.
base::Status writeRegistry(const app::options& o) {
  const fs::path exe = app::installedExe();
  {
    regKey run;
    const LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, W(kRunKey).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                       &run.h, nullptr);
    if (rc != ERROR_SUCCESS) return base::Fail(win::Win32Error(static_cast<DWORD>(rc)).Wrap("open the Run key"));
    const std::wstring cmd = W(trayCommandLine(exe, o));
    // The size of a REG_SZ value is in bytes and includes the terminating null: a command of 10
    // characters is stored with (10 + 1) * 2 = 22 bytes.
    RegSetValueExW(run.h, W(kRunValue).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(cmd.c_str()),
                   static_cast<DWORD>((cmd.size() + 1) * sizeof(wchar_t)));
  }
  regKey un;
  const LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, W(kUninstallKey).c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                     nullptr, &un.h, nullptr);
  if (rc != ERROR_SUCCESS) return base::Fail(win::Win32Error(static_cast<DWORD>(rc)).Wrap("open the uninstall key"));
  std::error_code ec;
  // On failure file_size returns the largest possible number, so the error code decides whether a
  // size or nullopt is passed on.
  const auto size = fs::file_size(exe, ec);
  for (const auto& v : uninstallValues(exe, app::installDir(), o, ec ? std::nullopt : std::optional<uint64_t>(size))) {
    const std::wstring name = W(v.name);
    if (v.number) {
      const DWORD d = v.value;
      RegSetValueExW(un.h, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&d), sizeof d);
    } else {
      const std::wstring t = W(v.text);
      RegSetValueExW(un.h, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(t.c_str()),
                     static_cast<DWORD>((t.size() + 1) * sizeof(wchar_t)));
    }
  }
  return {};
}

// The settings of ChangeServiceConfig2 that CreateService and ChangeServiceConfig do not take.
// The description is part of the configuration; delayed start and the SID type are written
// back to their defaults (what a new service has anyway), and a service manager that does not
// know them (Wine's) only costs a log line.
base::Status configureMore(SC_HANDLE svc, const serviceConfig& c) {
  // The structure takes a non-const pointer, hence the local copy, which must outlive the call.
  std::wstring desc = W(c.description);
  SERVICE_DESCRIPTIONW d{desc.data()};
  if (!ChangeServiceConfig2W(svc, SERVICE_CONFIG_DESCRIPTION, &d)) return base::Fail(win::LastError().Wrap("description"));
  SERVICE_DELAYED_AUTO_START_INFO delayed{c.delayedAutoStart ? TRUE : FALSE};
  if (!ChangeServiceConfig2W(svc, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed))
    base::Logf("service settings: delayed start: %s", win::LastError().Message().c_str());
  SERVICE_SID_INFO sid{c.sidType};
  if (!ChangeServiceConfig2W(svc, SERVICE_CONFIG_SERVICE_SID_INFO, &sid))
    base::Logf("service settings: service SID type: %s", win::LastError().Message().c_str());
  return {};
}

// Turns each delay into one restart action, in order: the service manager uses the first for the
// first failure, the second for the next, and repeats the last. The count of failures starts again
// after resetSeconds without one.
base::Status setFailureActions(SC_HANDLE svc, const serviceConfig& c) {
  std::vector<SC_ACTION> actions;
  for (uint32_t ms : c.restartDelaysMs) actions.push_back({SC_ACTION_RESTART, ms});
  // A null pointer in these two fields would mean "leave the present setting alone", so they point
  // to a real string.
  wchar_t none[] = L"";
  SERVICE_FAILURE_ACTIONSW fa{};
  fa.dwResetPeriod = c.resetSeconds;
  fa.lpRebootMsg = none;
  fa.lpCommand = none;
  fa.cActions = static_cast<DWORD>(actions.size());
  fa.lpsaActions = actions.data();
  if (!ChangeServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS, &fa)) return base::Fail(win::LastError());
  return {};
}

// Does the whole installation in an order that matters: running copies are ended before the
// executable is replaced, the executable is in place before the service that names it is started,
// and the registry comes last. The first failing step returns its error, and earlier steps are not
// undone.
base::Status installSteps(const app::options& o) {
  if (!elevated()) return base::Fail("installing needs administrator permission");
  if (!o.Team.empty()) {
    if (auto st = writeTeamKey(app::teamKeyPath(), o.Team); !st) return base::Fail(st.error().Wrap("save the team install key"));
    base::Logf("this PC will join a team when it links");
  }
  scHandle mgr(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!mgr) return base::Fail(win::LastError().Wrap("open the service manager"));
  const std::wstring name = W(kServiceName);
  {
    // The handle lives only in this block. On a first installation the open fails and there is
    // nothing to stop.
    scHandle old(OpenServiceW(mgr.h, name.c_str(), SERVICE_ALL_ACCESS));
    if (old) stopService(old.h);
  }
  // Comes after the orderly stop: ending a running service's process would look like a crash to
  // the service manager, whose recovery actions could start it again in the middle of the copy.
  killAgentProcesses();
  auto self = runningExe();
  if (!self) return base::Fail(self.error());
  const fs::path installed = app::installedExe();
  // When setup is run from the installed copy itself, there is nothing to copy, and a running
  // executable cannot be overwritten by itself.
  if (!app::sameFile(*self, installed)) {
    std::error_code ec;
    fs::create_directories(app::installDir(), ec);
    if (ec) return base::Fail(base::Error::New(ec.message()).Wrap("create " + app::pathText(app::installDir())));
    if (auto err = update::replaceFile(*self, installed))
      return base::Fail(err.Wrap(base::Format("copy the agent to %s", app::pathText(app::installDir()).c_str())));
  }
  {
    // Done while no service is running, so the device's identity store is dealt with before the
    // new service starts. A user store that cannot be opened just skips the step.
    auto user = identity::UserStore();
    if (user) migrateUserIdentity(o.Server, *user, identity::Store(app::pathText(app::deviceIdentityPath()), true));
  }

  const serviceConfig c = serviceConfiguration(installed, o);
  const std::wstring cmd = W(c.commandLine), display = W(c.displayName);
  // The outcome of this open chooses between creating and updating, so running the installer again
  // reuses the existing service.
  scHandle svc(OpenServiceW(mgr.h, name.c_str(), SERVICE_ALL_ACCESS));
  if (!svc) {
    // Null for account and dependencies means LocalSystem and none when creating. In
    // ChangeServiceConfigW null means "unchanged", which is why the other branch spells them out.
    svc.reset(CreateServiceW(mgr.h, name.c_str(), display.c_str(), SERVICE_ALL_ACCESS, c.serviceType, c.startType,
                             c.errorControl, cmd.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!svc) return base::Fail(win::LastError().Wrap("create the service"));
    if (auto st = configureMore(svc.h, c); !st) return base::Fail(st.error().Wrap("create the service"));
  } else {
    // The same values, the command line given whole; no dependencies; LocalSystem by name.
    if (!ChangeServiceConfigW(svc.h, c.serviceType, c.startType, c.errorControl, cmd.c_str(), nullptr, nullptr,
                              L"\0", L"LocalSystem", L"", display.c_str()))
      return base::Fail(win::LastError().Wrap("update the service"));
    if (auto st = configureMore(svc.h, c); !st) return base::Fail(st.error().Wrap("update the service"));
  }
  if (auto st = setFailureActions(svc.h, c); !st) base::Logf("recovery actions: %s", st.error().Message().c_str());
  // Without this flag the recovery actions run only when the process dies without reporting that
  // it stopped; with it, a stop reported with an error code counts as a failure too.
  SERVICE_FAILURE_ACTIONS_FLAG flag{c.failureActionsOnNonCrash ? TRUE : FALSE};
  if (!ChangeServiceConfig2W(svc.h, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag))
    base::Logf("recovery on non-crash failures: %s", win::LastError().Message().c_str());
  if (!StartServiceW(svc.h, 0, nullptr)) return base::Fail(win::LastError().Wrap("start the service"));
  // The service is already running here, so a registry failure costs only the tray start and the
  // uninstall entry and does not fail the installation.
  if (auto st = writeRegistry(o); !st) base::Logf("registry: %s", st.error().Message().c_str());
  base::Logf("installed %s", app::pathText(installed).c_str());
  return {};
}

// Whether a folder can be put into cmd.exe's command line between double quotes without cmd
// reading any of it as its own syntax.
bool safeForCmd(const std::string& path) {
  // A quote would end the quoted part, cmd expands %NAME% even inside quotes, and a control
  // character such as a line break could cut the line. "C:\A&B" passes, since & is plain text
  // between quotes; "C:\100%" is refused.
  for (unsigned char ch : path)
    if (ch == '"' || ch == '%' || ch < 0x20) return false;
  return !path.empty();
}

// Windows does not delete the file of a running program, and the uninstaller may be running from
// this very folder, so a separate hidden cmd.exe that can outlive this process gets the job.
void removeInstallFolderLater() {
  const std::string folder = app::pathText(app::installDir());
  if (!safeForCmd(folder)) {
    base::Logf("not removing %s: its name can't be passed to cmd.exe", folder.c_str());
    return;
  }
  wchar_t sys[MAX_PATH];
  // The result is the length without the null, or the needed size when the buffer is too small,
  // hence the upper check. The full path keeps the search path from picking some other cmd.exe.
  const UINT n = GetSystemDirectoryW(sys, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  const fs::path cmdExe = fs::path(std::wstring(sys, n)) / L"cmd.exe";
  // cmd.exe reads the rest of its line after /c itself (not by the C runtime's rules): the
  // command is passed as it is.
  std::wstring line = L"\"" + cmdExe.wstring() + L"\" /c " + W(removeFolderCommand(app::installDir()));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  if (CreateProcessW(cmdExe.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | DETACHED_PROCESS, nullptr,
                     nullptr, &si, &pi)) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
}

}  // namespace

// The entry without arguments in effect: an installed copy just shows the icon and opens the
// dashboard, while any other copy reruns itself elevated, waits, and lets afterInstaller turn the
// exit code into a box, a tray start and an error.
base::Status runSetup(const app::options& o) {
  auto self = runningExe();
  const fs::path exe = self ? *self : fs::path();
  if (self && app::sameFile(exe, app::installedExe()) && serviceInstalled()) {
    startTray(o, false);
    cloud::openBrowser(dashboardURL(o.Web));
    return {};
  }
  auto [code, err] = runElevated(exe, installerArgs(o));
  const setupOutcome out = afterInstaller(code, err);
  if (out.box) messageBox(*out.box);
  // The icon is started from this process, not from the elevated child, so it does not inherit the
  // child's administrator rights.
  if (out.startTray) startTray(o, true);
  if (out.err) return base::Fail(out.err);
  return {};
}

base::Status runInstall(const app::options& o) {
  // The data folders come first because the log file is opened next; a failure here can therefore
  // only be shown in a box.
  if (auto st = app::prepareDataDirs(); !st) {
    messageBox(dataFoldersBox(app::dataDir(), st.error()));
    return st;
  }
  app::logToFile("install");
  base::Logf("installing Kestrelvane %s", app::kVersion);
  auto st = installSteps(o);
  if (!st) {
    base::Logf("install failed: %s", st.error().Message().c_str());
    messageBox(installFailedBox(st.error(), app::logDir() / "install.log"));
  }
  return st;
}

// Runs in two roles. Without elevation it starts itself again with "uninstall" and the same
// arguments, and reports the outcome; with elevation it asks and does the removal, so the question
// appears once. Answering No returns success with nothing changed.
base::Status runUninstall(const app::options& o, const std::vector<std::string>& args) {
  auto self = runningExe();
  const fs::path exe = self ? *self : fs::path();
  if (elevated()) {
    if (!o.Quiet && !confirmBox(kConfirmTitle, confirmText(o.Web))) return {};
    {
      scHandle mgr(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
      // Declared after mgr, so it is closed first. DeleteService only marks the service; it
      // disappears once it has stopped and its last handle is closed, which is why both handles
      // end with this block.
      scHandle svc(mgr ? OpenServiceW(mgr.h, W(kServiceName).c_str(), SERVICE_ALL_ACCESS) : nullptr);
      if (svc) {
        stopService(svc.h);
        if (!DeleteService(svc.h)) base::Logf("delete service: %s", win::LastError().Message().c_str());
      }
    }
    // Spares the parent, which is the unelevated copy still waiting for this one's exit code.
    killAgentProcesses();
    HKEY run = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, W(kRunKey).c_str(), 0, KEY_SET_VALUE, &run) == ERROR_SUCCESS) {
      RegDeleteValueW(run, W(kRunValue).c_str());
      RegCloseKey(run);
    }
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, W(kUninstallKey).c_str());
    std::error_code ec;
    // Only now are the other copies ended, whose open files would have kept the folder from being
    // emptied.
    fs::remove_all(app::dataDir(), ec);
    removeInstallFolderLater();
    if (!o.Quiet) messageBox({kRemovedTitle, kRemovedText, kIconInformation});
    return {};
  }
  std::vector<std::string> all{"uninstall"};
  all.insert(all.end(), args.begin(), args.end());
  auto [code, err] = runElevated(exe, all);
  const uninstallOutcome out = afterUninstaller(code, err);
  if (out.box) messageBox(*out.box);
  if (out.err) return base::Fail(out.err);
  return {};
}

}  // namespace install
