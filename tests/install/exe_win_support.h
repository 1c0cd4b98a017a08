// Helpers of the agent executable's install test under Wine: waiting, files, the agent's
// processes and their message boxes, runs of the agent, the service and the registry, and
// removing whatever a run left behind.
#pragma once

#include <windows.h>
// after windows.h
#include <tlhelp32.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "appbase/paths.h"
#include "appbase/winargs.h"
#include "base/text.h"

namespace installtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr wchar_t kService[] = L"Kestrelvane";
inline const std::string kServer = "http://127.0.0.1:9";  // nothing listens: the session process stays offline

inline bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return cond();
}

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A Linux path names the same file on Wine's Z: drive.
inline fs::path fromLinux(std::wstring p) {
  if (!p.empty() && p[0] == L'/') {
    for (auto& c : p)
      if (c == L'/') c = L'\\';
    p = L"Z:" + p;
  }
  return fs::path(p);
}

// The agent's bytes reporting another version: every "1.0.2" text (ANSI and UTF-16) and the
// version resource's numbers.
inline std::string withVersion(std::string bytes, const std::string& v) {
  const std::string from = "1.0.2";
  auto replaceAll = [&](const std::string& a, const std::string& b) {
    int n = 0;
    for (size_t pos = bytes.find(a); pos != std::string::npos; pos = bytes.find(a, pos + b.size()), n++)
      bytes.replace(pos, a.size(), b);
    return n;
  };
  EXPECT_GT(replaceAll(from + '\0', v + '\0'), 0);
  auto wide = [](const std::string& s) {
    std::string w;
    for (char c : s) w += std::string{c, '\0'};
    return w;
  };
  replaceAll(wide(from) + std::string(2, '\0'), wide(v) + std::string(2, '\0'));
  // VS_FIXEDFILEINFO: signature, struct version, then file and product versions (MS, LS words).
  const std::string sig("\xBD\x04\xEF\xFE", 4);
  if (size_t at = bytes.find(sig); at != std::string::npos) {
    const unsigned patch = static_cast<unsigned>(v.back() - '0');
    for (size_t off : {at + 12, at + 20}) {  // dwFileVersionLS, dwProductVersionLS: patch << 16
      bytes[off + 2] = static_cast<char>(patch);
      bytes[off + 3] = 0;
    }
  }
  return bytes;
}

// ---- processes ------------------------------------------------------------------------------

inline std::vector<std::pair<DWORD, std::wstring>> agentProcesses() {
  std::vector<std::pair<DWORD, std::wstring>> out;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return out;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e))
    if (install::isAgentImage(base::Narrow(e.szExeFile))) out.emplace_back(e.th32ProcessID, e.szExeFile);
  CloseHandle(snap);
  return out;
}

struct dialog {
  std::string title, text;
};

// Message boxes of a process: their texts are kept and they are answered (No when asked,
// else closed), so that a failing step never waits for a person.
inline std::vector<dialog> answerDialogs(DWORD pid) {
  struct ctx {
    DWORD pid;
    std::vector<dialog> seen;
  } c{pid, {}};
  EnumWindows(
      [](HWND w, LPARAM lp) -> BOOL {
        auto* c = reinterpret_cast<ctx*>(lp);
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        wchar_t cls[64]{};
        GetClassNameW(w, cls, 64);
        if (owner != c->pid || std::wstring(cls) != L"#32770" || !IsWindowVisible(w)) return TRUE;
        dialog d;
        wchar_t buf[1024]{};
        GetWindowTextW(w, buf, 1024);
        d.title = base::Narrow(buf);
        EnumChildWindows(
            w,
            [](HWND ch, LPARAM lp) -> BOOL {
              wchar_t cls[64]{}, text[1024]{};
              GetClassNameW(ch, cls, 64);
              GetWindowTextW(ch, text, 1024);
              if (std::wstring(cls) == L"Static" && text[0]) *reinterpret_cast<std::string*>(lp) += base::Narrow(text);
              return TRUE;
            },
            reinterpret_cast<LPARAM>(&d.text));
        c->seen.push_back(d);
        if (GetDlgItem(w, IDNO)) PostMessageW(w, WM_COMMAND, IDNO, 0);
        else PostMessageW(w, WM_CLOSE, 0, 0);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&c));
  return c.seen;
}

struct run {
  DWORD code = 0xFFFFFFFF;
  std::vector<dialog> dialogs;
};

// Runs the executable with the arguments to its end (at most the limit; then it is killed).
inline run runAgent(const fs::path& exe, const std::vector<std::string>& args, std::chrono::seconds limit = 90s) {
  std::vector<std::string> all{app::pathText(exe)};
  all.insert(all.end(), args.begin(), args.end());
  std::wstring cmd = base::Wide(app::windowsCommandLine(all));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  run r;
  if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    ADD_FAILURE() << "start " << app::pathText(exe) << ": " << GetLastError();
    return r;
  }
  CloseHandle(pi.hThread);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (WaitForSingleObject(pi.hProcess, 200) == WAIT_TIMEOUT) {
    // Its own boxes and those of the copies it starts (setup's elevated installer).
    for (auto& d : answerDialogs(pi.dwProcessId)) r.dialogs.push_back(d);
    for (auto& [pid, name] : agentProcesses())
      if (pid != pi.dwProcessId)
        for (auto& d : answerDialogs(pid)) r.dialogs.push_back(d);
    if (std::chrono::steady_clock::now() > end) {
      TerminateProcess(pi.hProcess, 99);
      ADD_FAILURE() << "killed after " << limit.count() << "s";
      break;
    }
  }
  GetExitCodeProcess(pi.hProcess, &r.code);
  CloseHandle(pi.hProcess);
  return r;
}

inline std::string describe(const run& r) {
  std::string s = "exit " + std::to_string(r.code);
  for (auto& d : r.dialogs) s += "; box \"" + d.title + "\": " + d.text;
  return s;
}

// ---- service and registry -------------------------------------------------------------------

struct sc {
  SC_HANDLE h = nullptr;
  ~sc() {
    if (h) CloseServiceHandle(h);
  }
};

inline SERVICE_STATUS_PROCESS serviceStatus(SC_HANDLE svc) {
  SERVICE_STATUS_PROCESS st{};
  DWORD need = 0;
  QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &need);
  return st;
}

inline bool serviceExists() {
  sc mgr{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)};
  sc svc{OpenServiceW(mgr.h, kService, SERVICE_QUERY_STATUS)};
  return svc.h != nullptr;
}

// The running service's process id, 0 when it does not come up.
inline DWORD waitRunning() {
  sc mgr{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)};
  sc svc{OpenServiceW(mgr.h, kService, SERVICE_QUERY_STATUS)};
  if (!svc.h) return 0;
  SERVICE_STATUS_PROCESS st{};
  waitFor([&] { return (st = serviceStatus(svc.h)).dwCurrentState == SERVICE_RUNNING; }, 60s);
  return st.dwCurrentState == SERVICE_RUNNING ? st.dwProcessId : 0;
}

inline void stopService(SC_HANDLE svc) {
  SERVICE_STATUS ctl;
  ControlService(svc, SERVICE_CONTROL_STOP, &ctl);
  waitFor([&] { return serviceStatus(svc).dwCurrentState == SERVICE_STOPPED; }, 30s);
}

inline std::optional<std::wstring> regText(const wchar_t* key, const wchar_t* value) {
  wchar_t buf[2048];
  DWORD size = sizeof buf, type = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key, value, RRF_RT_REG_SZ, &type, buf, &size) != ERROR_SUCCESS) return std::nullopt;
  return std::wstring(buf);
}

inline std::optional<DWORD> regNumber(const wchar_t* key, const wchar_t* value) {
  DWORD d = 0, size = sizeof d;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key, value, RRF_RT_REG_DWORD, nullptr, &d, &size) != ERROR_SUCCESS)
    return std::nullopt;
  return d;
}

inline bool keyExists(const wchar_t* key) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

inline constexpr wchar_t kRunKeyW[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr wchar_t kUninstallKeyW[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kestrelvane";

// Whatever an earlier or interrupted run left: the service, agent processes, registry values,
// folders.
inline void cleanup() {
  {
    sc mgr{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)};
    sc svc{mgr.h ? OpenServiceW(mgr.h, kService, SERVICE_ALL_ACCESS) : nullptr};
    if (svc.h) {
      stopService(svc.h);
      DeleteService(svc.h);
    }
  }
  for (auto& [pid, name] : agentProcesses()) {
    if (HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid)) {
      TerminateProcess(h, 1);
      WaitForSingleObject(h, 3000);
      CloseHandle(h);
    }
  }
  HKEY run = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRunKeyW, 0, KEY_SET_VALUE, &run) == ERROR_SUCCESS) {
    RegDeleteValueW(run, L"Kestrelvane");
    RegCloseKey(run);
  }
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, kUninstallKeyW);
  std::error_code ec;
  fs::remove_all(app::installDir(), ec);
  fs::remove_all(app::dataDir(), ec);
}

}  // namespace installtest
