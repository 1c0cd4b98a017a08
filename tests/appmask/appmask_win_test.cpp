// The window walk on Windows (run under Wine): real top-level windows of two test applications,
// their order, processes, minimised and hidden states, tool and owned windows.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "appmask/appmask.h"

namespace appmask {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20000ms) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

std::wstring besideMe(const wchar_t* file) {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  std::wstring p(buf, n);
  return p.substr(0, p.find_last_of(L"\\/") + 1) + file;
}

// One test application; closed (and waited for) at the end.
struct app {
  PROCESS_INFORMATION pi{};
  HWND main = nullptr;

  app(const wchar_t* exe, const std::wstring& args, const wchar_t* title) {
    std::wstring cmd = L"\"" + besideMe(exe) + L"\" " + args;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return;
    eventually([&] {
      main = FindWindowW(L"KvAppWin", title);
      return main != nullptr;
    });
  }
  ~app() {
    if (pi.hProcess) {
      TerminateProcess(pi.hProcess, 0);
      WaitForSingleObject(pi.hProcess, 10000);
      CloseHandle(pi.hProcess);
      CloseHandle(pi.hThread);
    }
  }
  uint32_t pid() const { return pi.dwProcessId; }
};

std::vector<topWindow> walk(windowSystem& ws) {
  std::vector<topWindow> out;
  ws.topLevelWindows([&](const topWindow& w) {
    out.push_back(w);
    return true;
  });
  return out;
}

// Index of the first window of the process in the walk, -1 when absent.
int position(const std::vector<topWindow>& wins, uint32_t pid) {
  for (size_t i = 0; i < wins.size(); ++i)
    if (wins[i].pid == pid) return static_cast<int>(i);
  return -1;
}

void raise(HWND w) { SetWindowPos(w, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE); }

TEST(AppMaskWin, WalkMaskAndOpenApps) {
  // A window of this process is never part of the walk.
  HWND own = CreateWindowExW(0, L"STATIC", L"own", WS_POPUP | WS_VISIBLE, 0, 0, 50, 50, nullptr, nullptr, nullptr,
                             nullptr);
  ASSERT_NE(own, nullptr);

  app a(L"kv_appwin_a.exe", L"alpha 40 40 300 200", L"alpha");
  ASSERT_NE(a.main, nullptr);
  app b(L"kv_appwin_b.exe", L"beta 280 180 300 200 owned", L"beta");
  ASSERT_NE(b.main, nullptr);
  app palette(L"kv_appwin_a.exe", L"palette 600 40 100 100 tool", L"palette");
  ASSERT_NE(palette.main, nullptr);

  auto opened = openWindowSystem();
  ASSERT_TRUE(opened);
  windowSystem& ws = **opened;
  EXPECT_EQ(ws.processName(a.pid()), "kv_appwin_a.exe");
  EXPECT_EQ(ws.processName(b.pid()), "kv_appwin_b.exe");
  EXPECT_EQ(ws.processName(0xfffffff0), "");

  raise(a.main);
  std::vector<topWindow> wins;
  ASSERT_TRUE(eventually([&] {
    wins = walk(ws);
    const int pa = position(wins, a.pid()), pb = position(wins, b.pid());
    return pa >= 0 && pb >= 0 && pa < pb;
  }));
  EXPECT_EQ(position(wins, GetCurrentProcessId()), -1);
  for (const auto& w : wins) {
    if (reinterpret_cast<HWND>(static_cast<uintptr_t>(w.handle)) == a.main) {
      EXPECT_LE(w.left, 40);
      EXPECT_GE(w.right, 40 + 200);
      EXPECT_LT(w.top, w.bottom);
    }
    if (reinterpret_cast<HWND>(static_cast<uintptr_t>(w.handle)) == palette.main) {
      EXPECT_TRUE(w.exStyle & kExToolWindow);
    }
  }

  raise(b.main);
  ASSERT_TRUE(eventually([&] {
    wins = walk(ws);
    return position(wins, b.pid()) < position(wins, a.pid());
  }));

  // The mask over a 1024 × 768 display: alpha shows where beta does not cover it.
  auto forMask = openWindowSystem();
  ASSERT_TRUE(forMask);
  windowMask mask({"kv_appwin_a.exe"}, std::move(*forMask));
  const auto allows = [&](int x, int y) { return mask.allowsPoint(x / 1024.0, y / 768.0); };
  ASSERT_TRUE(eventually([&] {
    mask.refresh(0, 0, 1024, 768);
    return allows(120, 120) && !allows(400, 300) && !allows(900, 700);
  }));
  // The foreground belongs to alpha: typing is allowed; to beta: it is not.
  SetForegroundWindow(a.main);
  EXPECT_TRUE(eventually([&] {
    mask.refresh(0, 0, 1024, 768);
    return mask.keysAllowed();
  }));
  SetForegroundWindow(b.main);
  EXPECT_TRUE(eventually([&] {
    mask.refresh(0, 0, 1024, 768);
    return !mask.keysAllowed();
  }));

  // Open applications: beta above alpha, the tool window and the owned dialog not listed.
  raise(palette.main);
  EXPECT_TRUE(eventually([&] { return position(walk(ws), palette.pid()) == 0; }));
  std::vector<openApp> apps = openApps();
  std::vector<openApp> ours;
  for (const auto& x : apps)
    if (x.exe.starts_with("kv_appwin_")) ours.push_back(x);
  EXPECT_EQ(ours, (std::vector<openApp>{{"kv_appwin_b.exe", "beta"}, {"kv_appwin_a.exe", "alpha"}}));

  // Minimised and hidden windows are not walked.
  ShowWindow(a.main, SW_MINIMIZE);
  ASSERT_TRUE(eventually([&] {
    wins = walk(ws);
    for (const auto& w : wins)
      if (reinterpret_cast<HWND>(static_cast<uintptr_t>(w.handle)) == a.main) return false;
    return true;
  }));
  ShowWindow(b.main, SW_HIDE);
  ASSERT_TRUE(eventually([&] {
    wins = walk(ws);
    for (const auto& w : wins)
      if (reinterpret_cast<HWND>(static_cast<uintptr_t>(w.handle)) == b.main) return false;
    return true;
  }));
  DestroyWindow(own);
}

}  // namespace
}  // namespace appmask
