// The service framework on Win32: the control dispatcher, the control handler feeding
// agentService::Execute's queue, and its status reports as SetServiceStatus calls.
#include <windows.h>
// after windows.h
#include <tlhelp32.h>

#include <mutex>

#include "appbase/paths.h"
#include "base/log.h"
#include "base/text.h"
#include "service/sas.h"
#include "service/service.h"
#include "service/supervise.h"
#include "win/dll.h"

namespace service {

namespace {

// What the service's threads share: the dispatcher's ServiceMain takes no context argument,
// so the one service of the process is reached through g_host.
struct host {
  std::wstring name;
  agentService* svc = nullptr;
  controlQueue queue;
  SERVICE_STATUS_HANDLE handle = nullptr;
  std::mutex mu;
  serviceStatus current;  // the last status reported
  base::Error err;
};
host* g_host = nullptr;

DWORD WINAPI controlHandler(DWORD control, DWORD, LPVOID, LPVOID context) {
  auto* h = static_cast<host*>(context);
  serviceStatus cur;
  {
    std::lock_guard lock(h->mu);
    cur = h->current;
  }
  h->queue.Push({.Cmd = control, .Current = cur});
  return NO_ERROR;
}

void setStatus(host& h, serviceStatus s, exitCode ec = {}) {
  {
    std::lock_guard lock(h.mu);
    h.current = s;
  }
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = s.State;
  st.dwControlsAccepted = s.Accepts;
  if (ec.serviceSpecific) {
    st.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    st.dwServiceSpecificExitCode = ec.code;
  } else {
    st.dwWin32ExitCode = ec.code;
  }
  if (!SetServiceStatus(h.handle, &st)) base::Logf("set service status: %s", win::LastError().Message().c_str());
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  host& h = *g_host;
  h.handle = RegisterServiceCtrlHandlerExW(h.name.c_str(), controlHandler, &h);
  if (!h.handle) {
    h.err = win::LastError().Wrap("RegisterServiceCtrlHandlerEx");
    return;
  }
  const exitCode ec = h.svc->Execute(h.queue, [&h](serviceStatus s) { setStatus(h, s); });
  setStatus(h, {.State = kStopped}, ec);
}

// The name of the executable of a process (from a snapshot), empty when not found.
std::wstring processExe(const PROCESSENTRY32W* all, size_t n, DWORD pid, DWORD* parent) {
  for (size_t i = 0; i < n; ++i) {
    if (all[i].th32ProcessID != pid) continue;
    if (parent) *parent = all[i].th32ParentProcessID;
    return all[i].szExeFile;
  }
  return {};
}

// Whether the service control manager started this process: its parent is services.exe.
base::Result<bool> startedByServiceManager() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return base::Fail(win::LastError().Wrap("process snapshot"));
  std::vector<PROCESSENTRY32W> all;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) all.push_back(e);
  CloseHandle(snap);
  DWORD parent = 0;
  if (processExe(all.data(), all.size(), GetCurrentProcessId(), &parent).empty())
    return base::Fail("process snapshot: this process is not listed");
  std::wstring exe = processExe(all.data(), all.size(), parent, nullptr);
  const size_t slash = exe.find_last_of(L"\\/");
  if (slash != std::wstring::npos) exe = exe.substr(slash + 1);
  return base::EqualFoldASCII(base::Narrow(exe), "services.exe");
}

}  // namespace

base::Status runServiceAs(const std::string& name, const app::options& o, serviceTasks tasks) {
  auto bySCM = startedByServiceManager();
  if (!bySCM) return base::Fail(bySCM.error());
  if (!*bySCM) return base::Fail(notAServiceError());

  app::logToFile("service");
  base::Logf("Kestrelvane service %s starting", app::kVersion);

  agentService svc(o, std::move(tasks));
  host h;
  h.name = base::Wide(name);
  h.svc = &svc;
  g_host = &h;
  std::wstring mutableName = h.name;
  SERVICE_TABLE_ENTRYW table[] = {{mutableName.data(), serviceMain}, {nullptr, nullptr}};
  const BOOL ok = StartServiceCtrlDispatcherW(table);
  const base::Error err = ok ? base::Error() : win::LastError().Wrap("StartServiceCtrlDispatcher");
  g_host = nullptr;
  if (err) return base::Fail(err);
  if (h.err) return base::Fail(h.err);
  return {};
}

base::Status runService(const app::options& o) { return runServiceAs(kServiceName, o, defaultTasks(o)); }

serviceTasks defaultTasks(const app::options& o, const std::string& serviceName) {
  serviceTasks t;
  t.supervise = [o](const base::Context& ctx) { superviseSession(ctx, o); };
  t.sas = [](const base::Context& ctx) { serveSAS(ctx); };
  // The updater is its own component; until it is wired in, the task only waits for the end.
  t.updater = [](const base::Context& ctx, std::function<void()>) {
    while (base::Sleep(ctx, std::chrono::hours(1))) {
    }
  };
  t.prepare = app::prepareDataDirs;
  t.scheduleStart = [serviceName] { scheduleServiceStart(serviceName); };
  return t;
}

void scheduleServiceStart(const std::string& serviceName) {
  // The interpreter of the system folder, run there: a LocalSystem process never looks for
  // cmd.exe, ping or sc.exe in its own or the current folder first.
  wchar_t sys[MAX_PATH];
  const UINT n = GetSystemDirectoryW(sys, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  const std::wstring dir(sys, n);
  const std::wstring interpreter = dir + L"\\cmd.exe";
  std::wstring cmd = base::Wide(commandLine(restartCommand(serviceName)));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(interpreter.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | DETACHED_PROCESS,
                      nullptr, dir.c_str(), &si, &pi))
    return;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

}  // namespace service
