/*
 * Supplies the Windows side of linking: platform name, system description, host name and opening a
 * browser. System functions that may be absent are looked up at run time, and a failed lookup
 * leads to a plain fallback or a log line. Texts pass between the UTF-16 of the system calls and
 * the narrow strings used elsewhere.
 */
#include <windows.h>
#include <shellapi.h>

#include "base/log.h"
#include "base/text.h"
#include "cloud/link.h"
#include "win/dll.h"

namespace cloud {

const char* platformName() { return "windows"; }

std::string osDescription() {
  // The lambda runs on the first call only; later calls return the stored name.
  static const std::string name = [] {
    // RtlGetVersion tells the real version whatever the program's manifest says.
    using RtlGetVersionFn = LONG(WINAPI*)(PRTL_OSVERSIONINFOW);
    static win::LateFunction<RtlGetVersionFn> rtlGetVersion(L"ntdll.dll", "RtlGetVersion");
    RTL_OSVERSIONINFOEXW v{};
    // The call reads this size to tell the extended structure from the shorter one, and only the
    // extended one carries wProductType.
    v.dwOSVersionInfoSize = sizeof v;
    auto fn = rtlGetVersion.Get();
    if (!fn || (*fn)(reinterpret_cast<PRTL_OSVERSIONINFOW>(&v)) != 0) return std::string("Windows");
    // "23H2" since Windows 10 20H2; "2004" and earlier as ReleaseId.
    std::wstring display;
    // The order matters: the first value that exists and isn't empty wins, so ReleaseId counts
    // only where DisplayVersion gives nothing.
    for (const wchar_t* value : {L"DisplayVersion", L"ReleaseId"}) {
      wchar_t buf[64] = {};
      DWORD size = sizeof buf - sizeof(wchar_t);
      if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", value, RRF_RT_REG_SZ, nullptr, buf,
                       &size) == ERROR_SUCCESS && buf[0]) {
        display = buf;
        break;
      }
    }
    return windowsName(v.dwMajorVersion, v.dwMinorVersion, v.dwBuildNumber, v.wProductType != VER_NT_WORKSTATION,
                       base::Narrow(display));
  }();
  return name;
}

std::string hostName() {
  wchar_t buf[256];
  // On input n is the buffer's size in characters; on success it is the length without the
  // terminator, so the view below ends exactly at the name.
  DWORD n = 256;
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf, &n)) return "";
  return base::Narrow(std::wstring_view(buf, n));
}

void openBrowser(const std::string& url) {
  // ShellExecuteW also opens files and programs, so only http and https addresses may get past
  // this line.
  if (!browsableURL(url)) return;
  static win::LateFunction<decltype(&::ShellExecuteW)> shellExecute(L"shell32.dll", "ShellExecuteW");
  auto fn = shellExecute.Get();
  if (!fn) {
    base::Logf("couldn't open a browser (%s); open the dashboard yourself", fn.error().Message().c_str());
    return;
  }
  const std::wstring wurl = base::Wide(url);
  // Values above 32 mean success.
  const auto r = reinterpret_cast<INT_PTR>((*fn)(nullptr, L"open", wurl.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (r <= 32) {
    base::Logf("couldn't open a browser (%s); open the dashboard yourself",
               win::Win32Error(static_cast<DWORD>(r)).Message().c_str());
  }
}

}  // namespace cloud
