/*
 * Resolves DLL exports by name and turns Win32 error codes into errors carrying the system's
 * message, which is trimmed to read well inside a longer one. A code without a message still gives
 * an error, with empty text.
 */
#include "win/dll.h"

#include <string>

#include "base/text.h"

namespace win {

base::Error Win32Error(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n && buf) {
    text = base::Narrow(std::wstring_view(buf, n));
    // "Access is denied.\r\n" becomes "access is denied"; a text starting with two capitals keeps
    // them.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
      text.pop_back();
    // Messages start with a capital; errors here are lower-case sentences.
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
      text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  if (buf) LocalFree(buf);
  return base::Error::Win32(code, std::move(text));
}

base::Error LastError() { return Win32Error(GetLastError()); }

base::Result<FARPROC> FindProc(const wchar_t* dll, const char* name) {
  // The module is not freed, so the address returned stays valid after this call and LateFunction
  // can keep it.
  HMODULE m = LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!m) return base::Fail(LastError().Wrap("load " + base::Narrow(dll)));
  FARPROC p = GetProcAddress(m, name);
  if (!p) return base::Fail(LastError().Wrap(base::Format("find %s in %s", name, base::Narrow(dll).c_str())));
  return p;
}

}  // namespace win
