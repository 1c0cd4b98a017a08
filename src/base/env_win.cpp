/*
 * Reaches the process environment through the wide Windows calls, converting names and values on
 * the way in and out.
 */
#include <windows.h>

#include <vector>

#include "base/env.h"
#include "base/text.h"

namespace base {

std::optional<std::string> Getenv(const char* name) {
  const std::wstring wname = Wide(name);
  // Cleared first, because a result of 0 is judged by the last error and a stale
  // ERROR_ENVVAR_NOT_FOUND would pass for an unset variable.
  SetLastError(ERROR_SUCCESS);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::vector<wchar_t> buf(n);
  // The first call's size includes the terminating null; this result doesn't, so it is the text's
  // length.
  n = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
  return Narrow(std::wstring_view(buf.data(), n));
}

void Setenv(const char* name, const std::optional<std::string>& value) {
  const std::wstring wname = Wide(name);
  if (value) {
    SetEnvironmentVariableW(wname.c_str(), Wide(*value).c_str());
  } else {
    SetEnvironmentVariableW(wname.c_str(), nullptr);
  }
}

}  // namespace base
