// A test application for the window walk under Wine: one top-level window with the given title
// and place, optionally a tool window, or with an owned dialog. Built twice under two names so
// the mask sees two applications.
//   kv_appwin_a.exe TITLE X Y W H [tool|owned]
// Runs until its main window is closed.
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <string>

namespace {

LRESULT CALLBACK proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(w, msg, wp, lp);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE inst, HINSTANCE, PWSTR, int) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc < 6) return 2;
  WNDCLASSW wc{};
  wc.lpfnWndProc = proc;
  wc.hInstance = inst;
  wc.lpszClassName = L"KvAppWin";
  wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
  RegisterClassW(&wc);
  const std::wstring kind = argc > 6 ? argv[6] : L"";
  const DWORD ex = kind == L"tool" ? WS_EX_TOOLWINDOW : 0;
  HWND w = CreateWindowExW(ex, L"KvAppWin", argv[1], WS_OVERLAPPEDWINDOW | WS_VISIBLE, _wtoi(argv[2]), _wtoi(argv[3]),
                           _wtoi(argv[4]), _wtoi(argv[5]), nullptr, nullptr, inst, nullptr);
  if (!w) return 1;
  if (kind == L"owned") {
    std::wstring title = std::wstring(argv[1]) + L" dialog";
    CreateWindowExW(0, L"KvAppWin", title.c_str(), WS_OVERLAPPEDWINDOW | WS_VISIBLE, _wtoi(argv[2]) + 10,
                    _wtoi(argv[3]) + 10, 100, 80, w, nullptr, inst, nullptr);
  }
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  return 0;
}
