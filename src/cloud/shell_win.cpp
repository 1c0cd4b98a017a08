#include <windows.h>
#include <shellapi.h>

#include "base/log.h"
#include "base/text.h"
#include "cloud/link.h"
#include "win/dll.h"

namespace cloud {

const char* platformName() { return "windows"; }

std::string hostName() {
  wchar_t buf[256];
  DWORD n = 256;
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf, &n)) return "";
  return base::Narrow(std::wstring_view(buf, n));
}

void openBrowser(const std::string& url) {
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
