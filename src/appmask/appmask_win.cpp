// The window stack of the thread's desktop: top-level windows in Z order from the top, with
// their visible bounds as the desktop window manager draws them, their process and extended
// style. The desktop-window-manager function is bound at its first call.
#include <windows.h>

#include <string>

#include "base/text.h"
#include "appmask/appmask.h"
#include "win/dll.h"

namespace appmask {

namespace {

constexpr DWORD kCloaked = 14;             // DWMWA_CLOAKED
constexpr DWORD kExtendedFrameBounds = 9;  // DWMWA_EXTENDED_FRAME_BOUNDS

using DwmGetWindowAttributeFn = HRESULT(WINAPI*)(HWND, DWORD, PVOID, DWORD);

// Shared by cloaked and bounds, and built at the first call. Both have an answer ready for when
// the function cannot be had.
win::LateFunction<DwmGetWindowAttributeFn>& dwmAttribute() {
  static win::LateFunction<DwmGetWindowAttributeFn> fn(L"dwmapi.dll", "DwmGetWindowAttribute");
  return fn;
}

// A cloaked window passes IsWindowVisible although nothing of it is drawn, and would otherwise
// claim cells. When the attribute cannot be read the window counts as drawn.
bool cloaked(HWND w) {
  auto fn = dwmAttribute().Get();
  if (!fn) return false;
  DWORD value = 0;
  return SUCCEEDED((*fn)(w, kCloaked, &value, sizeof value)) && value != 0;
}

// GetWindowRect may include invisible resize borders, which would widen the window's claim, so it
// is only the fallback.
bool bounds(HWND w, RECT* r) {
  if (auto fn = dwmAttribute().Get(); fn && SUCCEEDED((*fn)(w, kExtendedFrameBounds, r, sizeof *r))) return true;
  return GetWindowRect(w, r) != 0;
}

bool desktopClass(HWND w) {
  wchar_t name[16];
  const int n = GetClassNameW(w, name, 16);
  // A failed call gives an empty name, which matches neither class.
  const std::wstring_view c(name, n > 0 ? static_cast<size_t>(n) : 0);
  return c == L"Progman" || c == L"WorkerW";
}

class winWindows final : public windowSystem {
 public:
  void topLevelWindows(const std::function<bool(const topWindow&)>& fn) override {
    const DWORD self = GetCurrentProcessId();
    // The desktop: the shell's window and the wallpaper windows of the shell's process.
    DWORD shellPid = 0;
    if (HWND shell = GetShellWindow()) GetWindowThreadProcessId(shell, &shellPid);
    HWND w = GetTopWindow(nullptr);
    // The step is in the loop header, so skipped windows count as well. The limit also ends the
    // walk if the Z order changes underneath it and GetWindow keeps going round.
    for (int examined = 0; w && examined < kMaxWalkedWindows; ++examined, w = GetWindow(w, GW_HWNDNEXT)) {
      if (!IsWindowVisible(w) || IsIconic(w) || cloaked(w)) continue;
      DWORD pid = 0;
      GetWindowThreadProcessId(w, &pid);
      const auto ex = static_cast<uint32_t>(GetWindowLongPtrW(w, GWL_EXSTYLE));
      RECT r{};
      if (!bounds(w, &r)) continue;
      if (pid == self || r.left >= r.right || r.top >= r.bottom) continue;
      topWindow tw;
      tw.handle = reinterpret_cast<uintptr_t>(w);
      tw.left = r.left, tw.top = r.top, tw.right = r.right, tw.bottom = r.bottom;
      tw.pid = pid;
      tw.exStyle = ex;
      // Both tests are needed: another process can register a class of the same name, and the
      // shell's process also owns ordinary windows such as folders.
      tw.desktop = shellPid != 0 && pid == shellPid && desktopClass(w);
      if (!fn(tw)) return;
    }
  }

  std::optional<uint32_t> foregroundProcess() override {
    HWND w = GetForegroundWindow();
    if (!w) return std::nullopt;
    DWORD pid = 0;
    // A result of 0 means the window has gone since the call above; refresh then refuses typing.
    if (!GetWindowThreadProcessId(w, &pid)) return std::nullopt;
    return pid;
  }

  std::string processName(uint32_t pid) override {
    // The limited right is enough for the image name and is granted for more processes than full
    // query access. A refusal gives the empty name, which isAllowed rejects.
    HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!p) return "";
    std::wstring buf(32768, L'\0');
    // Passes the buffer's size in and brings back the length without the terminator, which resize
    // then uses.
    DWORD n = static_cast<DWORD>(buf.size());
    const BOOL ok = QueryFullProcessImageNameW(p, 0, buf.data(), &n);
    CloseHandle(p);
    if (!ok) return "";
    buf.resize(n);
    const size_t slash = buf.find_last_of(L"\\/");
    return base::LowerASCII(base::Narrow(slash == std::wstring::npos ? buf : buf.substr(slash + 1)));
  }

  bool hasOwner(uint64_t window) override {
    return GetWindow(reinterpret_cast<HWND>(static_cast<uintptr_t>(window)), GW_OWNER) != nullptr;
  }

  std::string title(uint64_t window) override {
    wchar_t buf[256];
    const int n = GetWindowTextW(reinterpret_cast<HWND>(static_cast<uintptr_t>(window)), buf, 256);
    // 0 stands for an untitled window and for a failure alike; openApps skips both.
    return n > 0 ? base::Narrow(std::wstring_view(buf, static_cast<size_t>(n))) : std::string();
  }
};

}  // namespace

base::Result<std::unique_ptr<windowSystem>> openWindowSystem() {
  return std::unique_ptr<windowSystem>(new winWindows());
}

}  // namespace appmask
