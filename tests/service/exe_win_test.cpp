// An agent executable as a service under Wine's service control manager, seen only from
// outside (the service manager and the process list), so that it holds for the agent itself:
//   service_exe_test <executable> <service name>
// The service is registered with a loopback server URL (its session process never leaves the
// machine), started, its session process found as its child and restarted after it is killed,
// and the service stopped with the session process gone; then it is deleted again.
#include <gtest/gtest.h>
#include <windows.h>
// after windows.h
#include <tlhelp32.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

std::wstring g_exe, g_name;

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return cond();
}

// The running children of a process.
std::vector<DWORD> childrenOf(DWORD parent) {
  std::vector<DWORD> out;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return out;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e))
    if (e.th32ParentProcessID == parent && e.th32ProcessID != parent) out.push_back(e.th32ProcessID);
  CloseHandle(snap);
  return out;
}

SERVICE_STATUS_PROCESS query(SC_HANDLE svc) {
  SERVICE_STATUS_PROCESS st{};
  DWORD need = 0;
  QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &need);
  return st;
}

bool waitState(SC_HANDLE svc, DWORD state, std::chrono::milliseconds limit, SERVICE_STATUS_PROCESS* last) {
  return waitFor(
      [&] {
        *last = query(svc);
        return last->dwCurrentState == state;
      },
      limit);
}

void removeService(SC_HANDLE mgr) {
  SC_HANDLE old = OpenServiceW(mgr, g_name.c_str(), SERVICE_ALL_ACCESS);
  if (!old) return;
  SERVICE_STATUS ctl;
  SERVICE_STATUS_PROCESS st;
  ControlService(old, SERVICE_CONTROL_STOP, &ctl);
  waitState(old, SERVICE_STOPPED, 30s, &st);
  DeleteService(old);
  CloseServiceHandle(old);
}

TEST(ServiceExe, StartedSupervisedStopped) {
  SC_HANDLE mgr = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(mgr, nullptr) << GetLastError();
  removeService(mgr);
  const std::wstring bin =
      L"\"" + g_exe + L"\" service -server http://127.0.0.1:9 -web http://127.0.0.1:9";
  SC_HANDLE svc = CreateServiceW(mgr, g_name.c_str(), g_name.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, bin.c_str(), nullptr, nullptr, nullptr,
                                 nullptr, nullptr);
  ASSERT_NE(svc, nullptr) << GetLastError();
  struct cleanup {
    SC_HANDLE mgr, svc;
    ~cleanup() {
      CloseServiceHandle(svc);
      removeService(mgr);
      CloseServiceHandle(mgr);
    }
  } done{mgr, svc};

  ASSERT_TRUE(StartServiceW(svc, 0, nullptr)) << GetLastError();
  SERVICE_STATUS_PROCESS st{};
  ASSERT_TRUE(waitState(svc, SERVICE_RUNNING, 60s, &st)) << "state " << st.dwCurrentState;
  EXPECT_EQ(st.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
  const DWORD servicePid = st.dwProcessId;

  // Its session process; killed, another one follows.
  DWORD first = 0;
  ASSERT_TRUE(waitFor(
      [&] {
        auto c = childrenOf(servicePid);
        if (c.size() != 1) return false;
        first = c[0];
        return true;
      },
      60s));
  HANDLE p = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, first);
  ASSERT_NE(p, nullptr);
  TerminateProcess(p, 7);
  WaitForSingleObject(p, 5000);
  CloseHandle(p);
  DWORD second = 0;
  ASSERT_TRUE(waitFor(
      [&] {
        auto c = childrenOf(servicePid);
        if (c.size() != 1 || c[0] == first) return false;
        second = c[0];
        return true;
      },
      60s));

  // Stopped: exit code 0, and no session process left behind.
  SERVICE_STATUS ctl;
  ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &ctl)) << GetLastError();
  ASSERT_TRUE(waitState(svc, SERVICE_STOPPED, 60s, &st)) << "state " << st.dwCurrentState;
  EXPECT_EQ(st.dwWin32ExitCode, 0u);
  HANDLE left = OpenProcess(SYNCHRONIZE, FALSE, second);
  if (left) {
    EXPECT_EQ(WaitForSingleObject(left, 0), WAIT_OBJECT_0) << "the session process outlived the service";
    CloseHandle(left);
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc != 3) {
    std::fputs("usage: service_exe_test <executable> <service name>\n", stderr);
    return 2;
  }
  g_exe = argv[1];
  // A Linux path of the build (CTest's) names the same file on Wine's Z: drive.
  if (!g_exe.empty() && g_exe[0] == L'/') {
    for (auto& c : g_exe)
      if (c == L'/') c = L'\\';
    g_exe = L"Z:" + g_exe;
  }
  g_name = argv[2];
  return RUN_ALL_TESTS();
}
