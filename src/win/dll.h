// Late binding of system functions: a DLL export is looked up at its first call, so a missing
// one shows as an error of that call instead of a failure to start.
//
//   static win::LateFunction<decltype(&::SetThreadDesktop)> setThreadDesktop(L"user32.dll", "SetThreadDesktop");
//   auto fn = setThreadDesktop.Get();
//   if (!fn) return base::Fail(fn.error());
//   (*fn)(desk);
#pragma once

#include <windows.h>

#include <atomic>
#include <mutex>

#include "base/errors.h"

namespace win {

// The last Win32 error as an Error with the system's message text.
base::Error LastError();
base::Error Win32Error(DWORD code);

// Looks up name in the DLL (loaded from the system folder); the error names both.
base::Result<FARPROC> FindProc(const wchar_t* dll, const char* name);

template <class Fn>
class LateFunction {
 public:
  LateFunction(const wchar_t* dll, const char* name) : dll_(dll), name_(name) {}

  base::Result<Fn> Get() {
    std::call_once(once_, [this] {
      auto p = FindProc(dll_, name_);
      if (p) {
        fn_ = reinterpret_cast<Fn>(reinterpret_cast<void*>(*p));
      } else {
        err_ = p.error();
      }
    });
    if (fn_) return fn_;
    return base::Fail(err_);
  }

  // True when the export exists (for optional functions such as SetProcessDpiAwarenessContext).
  bool Exists() { return Get().has_value(); }

 private:
  const wchar_t* dll_;
  const char* name_;
  std::once_flag once_;
  Fn fn_ = nullptr;
  base::Error err_;
};

}  // namespace win
