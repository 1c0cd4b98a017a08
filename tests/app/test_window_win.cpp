// A window for the agent's end-to-end test under Wine. It covers the screen in one known colour
// and prints, one line each on standard output: "ready W H" once it shows, "click X Y" (screen
// coordinates) for each left click it receives, and "clipboard TEXT" (UTF-8) for each text that
// appears on the clipboard.
#include <windows.h>
#include <windowsx.h>

#include <cstdio>
#include <string>

namespace {

constexpr COLORREF kColour = RGB(0x20, 0xC0, 0x60);

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string narrow(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string s(static_cast<size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

void reportClipboard(HWND w) {
  if (!OpenClipboard(w)) return;
  if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
    if (auto* text = static_cast<const wchar_t*>(GlobalLock(data))) {
      say("clipboard " + narrow(text));
      GlobalUnlock(data);
    }
  }
  CloseClipboard();
}

LRESULT CALLBACK proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_LBUTTONDOWN: {
      POINT p{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
      ClientToScreen(w, &p);
      say("click " + std::to_string(p.x) + " " + std::to_string(p.y));
      return 0;
    }
    case WM_CLIPBOARDUPDATE:
      reportClipboard(w);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(w, msg, wp, lp);
}

}  // namespace

int main() {
  WNDCLASSW wc{};
  wc.lpfnWndProc = proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"KestrelvaneTestWindow";
  wc.hbrBackground = CreateSolidBrush(kColour);
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  if (!RegisterClassW(&wc)) return 1;
  const int W = GetSystemMetrics(SM_CXSCREEN), H = GetSystemMetrics(SM_CYSCREEN);
  HWND w = CreateWindowExW(0, wc.lpszClassName, L"Kestrelvane test window", WS_POPUP | WS_VISIBLE, 0, 0, W, H,
                           nullptr, nullptr, wc.hInstance, nullptr);
  if (!w) return 1;
  UpdateWindow(w);
  AddClipboardFormatListener(w);
  say("ready " + std::to_string(W) + " " + std::to_string(H));
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}
