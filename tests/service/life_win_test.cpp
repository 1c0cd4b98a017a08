// The service's whole life under Wine's service control manager, with the stand-in executable
// kv_service_host.exe: registered, started, running with its controls, the session process
// started, restarted after it is killed, Ctrl+Alt+Del asked for, stopped with the session
// process ended first, the update stop with its service-specific code and the delayed restart,
// and the session process ending itself when the service's process is killed.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "base/text.h"
#include "service/sas.h"
#include "session/sas.h"

namespace service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr wchar_t kName[] = L"KestrelvaneTest";

fs::path testDir() {
  wchar_t exe[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, exe, static_cast<DWORD>(std::size(exe)));
  return fs::path(std::wstring(exe, n)).parent_path();
}
fs::path hostExe() { return testDir() / "kv_service_host.exe"; }
fs::path dataDir() { return testDir() / "svcdata"; }
fs::path logFile(const char* role) { return dataDir() / "Kestrelvane" / "logs" / (std::string(role) + ".log"); }

std::string readText(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) n++;
  return n;
}

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

struct ran {
  DWORD code = 0;
  std::string out;
};

// Runs the command line with standard output and error captured.
ran runCaptured(std::wstring cmd) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE rd = nullptr, wr = nullptr;
  EXPECT_TRUE(CreatePipe(&rd, &wr, &sa, 0));
  SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = wr;
  si.hStdError = wr;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION pi{};
  ran r;
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    ADD_FAILURE() << "CreateProcess failed: " << GetLastError();
    CloseHandle(rd);
    CloseHandle(wr);
    return r;
  }
  CloseHandle(wr);
  char buf[4096];
  DWORD n;
  while (ReadFile(rd, buf, sizeof buf, &n, nullptr) && n > 0) r.out.append(buf, n);
  CloseHandle(rd);
  WaitForSingleObject(pi.hProcess, 30000);
  GetExitCodeProcess(pi.hProcess, &r.code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return r;
}

std::wstring hostCommand(const std::wstring& args) { return L"\"" + hostExe().wstring() + L"\" " + args; }

// The session processes that have written their marker: pid → (parent, command line).
struct marker {
  DWORD pid = 0;
  long long parent = 0;
  std::string cmd;
};
std::vector<marker> markers() {
  std::vector<marker> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dataDir(), ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("session-", 0) != 0 || e.path().extension() == ".tmp") continue;
    std::istringstream in(readText(e.path()));
    marker m;
    in >> m.pid >> m.parent;
    in >> std::ws;
    std::getline(in, m.cmd);
    if (m.pid) out.push_back(m);
  }
  return out;
}

struct scm {
  SC_HANDLE mgr = nullptr, svc = nullptr;
  ~scm() {
    if (svc) CloseServiceHandle(svc);
    if (mgr) CloseServiceHandle(mgr);
  }
};

SERVICE_STATUS_PROCESS query(SC_HANDLE svc) {
  SERVICE_STATUS_PROCESS st{};
  DWORD need = 0;
  EXPECT_TRUE(QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &need));
  return st;
}

bool waitState(SC_HANDLE svc, DWORD state, std::chrono::milliseconds limit, SERVICE_STATUS_PROCESS* last = nullptr) {
  SERVICE_STATUS_PROCESS st{};
  const bool ok = waitFor(
      [&] {
        st = query(svc);
        return st.dwCurrentState == state;
      },
      limit);
  if (last) *last = st;
  return ok;
}

// A process id that no process has: ids are handed out from the bottom, and one that just
// ended may be reused at once by another test's process.
constexpr DWORD kNoSuchPid = 0x3FFFFFFC;

TEST(ServiceLife, FromACommandPromptItIsNoService) {
  const ran r = runCaptured(hostCommand(L"service"));
  EXPECT_EQ(r.code, 1u);
  EXPECT_NE(r.out.find("service: \"service\" is started by Windows; to install Kestrelvane, run the downloaded file"),
            std::string::npos)
      << r.out;
}

TEST(ServiceLife, SessionWithAParentThatIsGoneEndsAtOnce) {
  fs::remove_all(dataDir());
  fs::create_directories(dataDir() / "Kestrelvane" / "logs");
  const DWORD gone = kNoSuchPid;
  const ran r = runCaptured(hostCommand(L"session -parent " + std::to_wstring(gone)));
  EXPECT_EQ(r.code, 0u) << r.out;
  const std::string log = readText(logFile("session"));
  EXPECT_EQ(countOf(log, " service process " + std::to_string(gone) + " is gone; exiting\n"), 1) << log;
  EXPECT_TRUE(markers().empty());
}

TEST(ServiceLife, RegisteredStartedSupervisedStoppedUpdated) {
  fs::remove_all(dataDir());
  fs::create_directories(dataDir() / "Kestrelvane" / "logs");
  // The policy value the service finds: ease-of-access applications only.
  HKEY key;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, base::Wide(kPolicyKey).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  DWORD two = 2;
  RegSetValueExW(key, base::Wide(kPolicyValue).c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&two), sizeof two);

  scm s;
  s.mgr = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(s.mgr, nullptr) << GetLastError();
  if (SC_HANDLE old = OpenServiceW(s.mgr, kName, SERVICE_ALL_ACCESS)) {
    SERVICE_STATUS st;
    ControlService(old, SERVICE_CONTROL_STOP, &st);
    waitState(old, SERVICE_STOPPED, 10s);
    DeleteService(old);
    CloseServiceHandle(old);
  }
  const std::wstring bin = hostCommand(L"service -fps 15");
  s.svc = CreateServiceW(s.mgr, kName, L"Kestrelvane test service", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                         SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, bin.c_str(), nullptr, nullptr, nullptr, nullptr,
                         nullptr);
  ASSERT_NE(s.svc, nullptr) << GetLastError();
  struct cleanup {
    SC_HANDLE svc;
    ~cleanup() {
      SERVICE_STATUS st;
      ControlService(svc, SERVICE_CONTROL_STOP, &st);
      waitState(svc, SERVICE_STOPPED, 10s);
      DeleteService(svc);
    }
  } done{s.svc};

  // The stand-in's gates, closed until the pending states have been seen.
  HANDLE starting = CreateEventW(nullptr, TRUE, FALSE, L"Global\\KestrelvaneTestStarting");
  HANDLE stopping = CreateEventW(nullptr, TRUE, FALSE, L"Global\\KestrelvaneTestStopping");
  ASSERT_TRUE(starting && stopping);
  struct gates {
    HANDLE a, b;
    ~gates() {
      SetEvent(a);
      SetEvent(b);
      CloseHandle(a);
      CloseHandle(b);
    }
  } open{starting, stopping};

  // Started: start pending with no controls, then running, accepting stop and shutdown.
  ASSERT_TRUE(StartServiceW(s.svc, 0, nullptr)) << GetLastError();
  SERVICE_STATUS_PROCESS st{};
  ASSERT_TRUE(waitState(s.svc, SERVICE_START_PENDING, 30s, &st)) << st.dwCurrentState;
  EXPECT_EQ(st.dwControlsAccepted, 0u);
  EXPECT_EQ(st.dwCheckPoint, 0u);
  EXPECT_EQ(st.dwWaitHint, 0u);
  SetEvent(starting);
  ASSERT_TRUE(waitState(s.svc, SERVICE_RUNNING, 30s, &st)) << st.dwCurrentState;
  EXPECT_EQ(st.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
  const DWORD servicePid = st.dwProcessId;
  ASSERT_NE(servicePid, 0u);

  // The session process, with the service's id and the pass-through options.
  ASSERT_TRUE(waitFor([] { return markers().size() == 1; }, 30s)) << readText(logFile("service"));
  const marker first = markers()[0];
  EXPECT_EQ(first.parent, static_cast<long long>(servicePid));
  EXPECT_NE(first.cmd.find(" session -parent " + std::to_string(servicePid) + " -fps 15"), std::string::npos)
      << first.cmd;

  // Killed, it is restarted (after 4 seconds: it ran for less than 30).
  HANDLE p = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, first.pid);
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(TerminateProcess(p, 7));
  WaitForSingleObject(p, 5000);
  CloseHandle(p);
  ASSERT_TRUE(waitFor([] { return markers().size() == 2; }, 30s)) << readText(logFile("service"));
  marker second;
  for (const auto& m : markers())
    if (m.pid != first.pid) second = m;
  EXPECT_EQ(second.parent, static_cast<long long>(servicePid));
  std::string log = readText(logFile("service"));
  EXPECT_EQ(countOf(log, " session process exited (code 7)\n"), 1) << log;
  EXPECT_EQ(countOf(log, " session process started in session "), 2) << log;

  // Ctrl+Alt+Del: the service's event exists; this test, like a portable run, is not
  // LocalSystem and may not set it. The policy value was written.
  HANDLE sasEvent = OpenEventW(READ_CONTROL, FALSE, base::Wide(kSASEvent).c_str());
  EXPECT_NE(sasEvent, nullptr);
  if (sasEvent) CloseHandle(sasEvent);
  auto sas = session::requestSAS();
  ASSERT_FALSE(sas);
  EXPECT_EQ(sas.error().Message(), "Ctrl+Alt+Del needs the installed Kestrelvane service");
  DWORD value = 0, size = sizeof value;
  EXPECT_EQ(RegQueryValueExW(key, base::Wide(kPolicyValue).c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&value),
                             &size),
            ERROR_SUCCESS);
  EXPECT_EQ(value, 3u);
  RegCloseKey(key);

  // Stopped: the session process has ended (exit code 0) before the service reports stopped.
  HANDLE child = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, second.pid);
  ASSERT_NE(child, nullptr);
  SERVICE_STATUS ctl;
  ASSERT_TRUE(ControlService(s.svc, SERVICE_CONTROL_INTERROGATE, &ctl)) << GetLastError();
  EXPECT_EQ(ctl.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(query(s.svc).dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  ASSERT_TRUE(ControlService(s.svc, SERVICE_CONTROL_STOP, &ctl)) << GetLastError();
  // Stop pending with no controls while the tasks end; the session process is already gone
  // while the last task still runs.
  ASSERT_TRUE(waitState(s.svc, SERVICE_STOP_PENDING, 30s, &st)) << st.dwCurrentState;
  EXPECT_EQ(st.dwControlsAccepted, 0u);
  EXPECT_EQ(WaitForSingleObject(child, 30000), WAIT_OBJECT_0);
  SetEvent(stopping);
  ASSERT_TRUE(waitState(s.svc, SERVICE_STOPPED, 30s, &st));
  DWORD childCode = 99;
  GetExitCodeProcess(child, &childCode);
  EXPECT_EQ(childCode, 0u);
  CloseHandle(child);
  EXPECT_EQ(st.dwWin32ExitCode, 0u);
  log = readText(logFile("service"));
  EXPECT_EQ(countOf(log, " service stopped\n"), 1) << log;
  sasEvent = OpenEventW(READ_CONTROL, FALSE, base::Wide(kSASEvent).c_str());
  EXPECT_EQ(sasEvent, nullptr) << "the event outlived the service";

  // An update: stopped with the service-specific code 1, started again by the scheduled command.
  ASSERT_TRUE(StartServiceW(s.svc, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(waitState(s.svc, SERVICE_RUNNING, 30s, &st));
  const DWORD before = st.dwProcessId;
  ASSERT_TRUE(waitFor([] { return markers().size() == 3; }, 30s)) << readText(logFile("service"));
  HANDLE update = CreateEventW(nullptr, TRUE, FALSE, L"Global\\KestrelvaneTestUpdate");
  ASSERT_NE(update, nullptr);
  ASSERT_TRUE(SetEvent(update));
  ASSERT_TRUE(waitState(s.svc, SERVICE_STOPPED, 30s, &st));
  EXPECT_EQ(st.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(st.dwServiceSpecificExitCode, 1u);
  CloseHandle(update);
  log = readText(logFile("service"));
  EXPECT_EQ(countOf(log, " restarting to finish the update\n"), 1) << log;
  // "ping -n 8" waits about seven seconds, then "sc.exe start" starts the service again.
  ASSERT_TRUE(waitState(s.svc, SERVICE_RUNNING, 40s, &st)) << "not restarted; state " << st.dwCurrentState;
  EXPECT_NE(st.dwProcessId, before);
  const DWORD restarted = st.dwProcessId;

  // The service's process killed: its session process ends itself.
  ASSERT_TRUE(waitFor(
      [&] {
        for (const auto& m : markers())
          if (m.parent == static_cast<long long>(restarted)) return true;
        return false;
      },
      30s));
  DWORD orphanPid = 0;
  for (const auto& m : markers())
    if (m.parent == static_cast<long long>(restarted)) orphanPid = m.pid;
  HANDLE orphan = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, orphanPid);
  ASSERT_NE(orphan, nullptr);
  HANDLE svcProc = OpenProcess(PROCESS_TERMINATE, FALSE, restarted);
  ASSERT_NE(svcProc, nullptr);
  ASSERT_TRUE(TerminateProcess(svcProc, 9));
  CloseHandle(svcProc);
  ASSERT_EQ(WaitForSingleObject(orphan, 15000), WAIT_OBJECT_0);
  DWORD orphanCode = 99;
  GetExitCodeProcess(orphan, &orphanCode);
  EXPECT_EQ(orphanCode, 0u);
  CloseHandle(orphan);
  EXPECT_GE(countOf(readText(logFile("session")), " service stopped; exiting\n"), 1);
}

}  // namespace
}  // namespace service
