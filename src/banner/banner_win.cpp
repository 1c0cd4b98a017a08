// The banner as a Win32 popup: topmost, a tool window (no taskbar button), never activated,
// kept out of screen capture where Windows allows it.
//
// The window, its procedure and its painting live on the banner's own thread with its own
// message loop. Other threads only post show/hide messages, call InvalidateRect and swap the
// atomic label and Disconnect action.
#include <windows.h>
#include <windowsx.h>
#include <dwmapi.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "banner/banner.h"
#include "banner/layout.h"
#include "base/log.h"
#include "base/worker.h"
#include "base/text.h"
#include "win/dll.h"

namespace banner {

namespace {

constexpr wchar_t kClassName[] = L"KestrelvaneSessionBanner";
constexpr UINT kShow = WM_APP + 1;
constexpr UINT kHide = WM_APP + 2;
constexpr UINT kClose = WM_APP + 3;  // ends the window and its thread (the banner is destroyed)
constexpr DWORD kExStyle = WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE;
constexpr DWORD kExcludeFromCapture = 0x11;  // WDA_EXCLUDEFROMCAPTURE
constexpr DWORD kCornerPreference = 33;      // DWMWA_WINDOW_CORNER_PREFERENCE
constexpr DWORD kCornerRound = 2;            // DWMWCP_ROUND

// Looked up at run time: where the system lacks the function, the caller falls back to scale 1 or
// leaves the corners as they are.
win::LateFunction<decltype(&::GetDpiForSystem)> getDpiForSystem(L"user32.dll", "GetDpiForSystem");
win::LateFunction<decltype(&::DwmSetWindowAttribute)> dwmSetWindowAttribute(L"dwmapi.dll", "DwmSetWindowAttribute");

// What other threads share with the window thread.
struct State {
  // Null until the window exists and again once its message loop has ended; the functions that
  // post to the window skip a null handle.
  std::atomic<HWND> hwnd{nullptr};
  std::atomic<bool> abandoned{false};  // Start gave up waiting: the window must not stay
  std::atomic<std::shared_ptr<const std::string>> label;
  std::atomic<std::shared_ptr<const std::function<void()>>> action;
  // Runs the Disconnect action off the window's thread; a click while one runs is dropped.
  mutable base::Worker actions{1};
};

// The window procedure's own state; only the window thread touches it.
struct WindowState {
  // Shares ownership of State, so a window thread that was detached can go on using it.
  std::shared_ptr<State> st;
  double scale = 1;
  Layout layout;
  HCURSOR hand = nullptr;
  HFONT font = nullptr;
  bool hover = false;
  // True while a WM_MOUSELEAVE request is armed; Windows cancels the request once it has sent that
  // message.
  bool tracking = false;
};

COLORREF rgb(Colour c) { return RGB(c.r, c.g, c.b); }

RECT rect(const Box& b) { return RECT{b.left, b.top, b.right, b.bottom}; }

double systemScale() {
  auto fn = getDpiForSystem.Get();
  if (!fn) return 1;
  return ScaleFromDPI((*fn)());
}

// Draws the whole client area from the fixed layout and loads the label afresh each time, so
// SetText only has to swap the label and invalidate the window.
void paint(HWND hwnd, WindowState& ws) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  if (!dc) return;
  const Layout& l = ws.layout;

  RECT client;
  GetClientRect(hwnd, &client);
  HBRUSH bg = CreateSolidBrush(rgb(kBackground));
  FillRect(dc, &client, bg);
  DeleteObject(bg);

  HGDIOBJ oldPen = SelectObject(dc, GetStockObject(NULL_PEN));

  HBRUSH dot = CreateSolidBrush(rgb(kDot));
  HGDIOBJ oldBrush = SelectObject(dc, dot);
  Ellipse(dc, l.dot.left, l.dot.top, l.dot.right, l.dot.bottom);

  SetBkMode(dc, TRANSPARENT);
  HGDIOBJ oldFont = SelectObject(dc, ws.font);

  auto label = ws.st->label.load();
  std::wstring text = base::Wide((label && !label->empty()) ? std::string_view(*label) : kDefaultText);
  SetTextColor(dc, rgb(kText));
  RECT tr = rect(l.text);
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &tr,
            DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS);

  HBRUSH button = CreateSolidBrush(rgb(ws.hover ? kButtonHover : kButton));
  SelectObject(dc, button);
  RoundRect(dc, l.button.left, l.button.top, l.button.right, l.button.bottom, l.corner, l.corner);

  SetTextColor(dc, rgb(kButtonText));
  std::wstring caption = base::Wide(kDisconnectText);
  RECT br = rect(l.button);
  DrawTextW(dc, caption.c_str(), static_cast<int>(caption.size()), &br,
            DT_SINGLELINE | DT_CENTER | DT_VCENTER | DT_NOPREFIX);

  // The original objects go back in before the brushes are deleted, because a GDI object must not
  // be deleted while a device context has it selected.
  SelectObject(dc, oldFont);
  SelectObject(dc, oldBrush);
  SelectObject(dc, oldPen);
  DeleteObject(button);
  DeleteObject(dot);
  EndPaint(hwnd, &ps);
}

// The queued task holds its own reference to the action, so OnDisconnect may replace it while it
// waits or runs.
void runAction(const State& st) {
  auto action = st.action.load();
  if (!action || !*action) return;
  st.actions.Post([action] { (*action)(); });
}

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // The WindowState pointer given to CreateWindowExW arrives here and is kept with the window. A
  // message that comes before WM_NCCREATE or after WM_DESTROY finds no pointer and gets the
  // default handling.
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* ws = reinterpret_cast<WindowState*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!ws) return DefWindowProcW(hwnd, msg, wp, lp);

  switch (msg) {
    case WM_PAINT:
      paint(hwnd, *ws);
      return 0;
    case WM_ERASEBKGND:
      return 1;
    case WM_SETCURSOR:
      if (ws->hover) {
        SetCursor(ws->hand);
        return 1;
      }
      break;
    case WM_MOUSEACTIVATE:
      return MA_NOACTIVATE;
    case WM_MOUSEMOVE: {
      // TrackMouseEvent reports a single leave, so it is armed again on the first move after each
      // WM_MOUSELEAVE. Without it the button would stay highlighted when the pointer went straight
      // from it to another window.
      if (!ws->tracking) {
        TRACKMOUSEEVENT tme{sizeof tme, TME_LEAVE, hwnd, 0};
        if (TrackMouseEvent(&tme)) ws->tracking = true;
      }
      bool hover = ws->layout.button.Contains(GET_X_LPARAM(lp), GET_Y_LPARAM(lp));
      if (hover != ws->hover) {
        ws->hover = hover;
        InvalidateRect(hwnd, nullptr, FALSE);
      }
      return 0;
    }
    case WM_LBUTTONUP:
      if (ws->layout.button.Contains(GET_X_LPARAM(lp), GET_Y_LPARAM(lp))) runAction(*ws->st);
      return 0;
    case WM_MOUSELEAVE:
      ws->tracking = false;
      if (ws->hover) {
        ws->hover = false;
        InvalidateRect(hwnd, nullptr, FALSE);
      }
      return 0;
    case kShow:
      // Position and size stay as created; only the stacking order and visibility change, so
      // showing a visible banner again just brings it back to the top.
      SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE | SWP_SHOWWINDOW);
      return 0;
    case kHide:
      ShowWindow(hwnd, SW_HIDE);
      ws->hover = false;
      return 0;
    case kClose:
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      // The WindowState lives on the window thread's stack, so the window lets go of it here,
      // before windowTask can return. PostQuitMessage then makes GetMessageW return 0, which ends
      // the loop.
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// The window thread. ready gets true once the window exists, false when it could not be made.
void windowTask(std::shared_ptr<State> st, std::promise<bool> ready) {
  // The window is made and served on this one thread, since Windows delivers a window's messages
  // to the thread that created it. Each way out sets ready exactly once; leaving it unset would
  // make Start's get throw.
  HINSTANCE module = GetModuleHandleW(nullptr);
  WindowState ws;
  ws.st = st;
  ws.hand = LoadCursorW(nullptr, IDC_HAND);
  HCURSOR arrow = LoadCursorW(nullptr, IDC_ARROW);
  ws.scale = systemScale();
  // The primary monitor starts at 0,0 in Windows' coordinates, so its width is all that has to be
  // looked up. The layout is computed once and kept for the window's life.
  ws.layout = ComputeLayout(ws.scale, 0, 0, GetSystemMetrics(SM_CXSCREEN));

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = windowProc;
  wc.hInstance = module;
  wc.hCursor = arrow;
  wc.lpszClassName = kClassName;
  if (!RegisterClassExW(&wc)) {
    base::Logf("banner: RegisterClassEx: %s", win::LastError().Message().c_str());
    ready.set_value(false);
    return;
  }

  const Box& w = ws.layout.window;
  std::wstring title = base::Wide(kWindowTitle);
  HWND hwnd = CreateWindowExW(kExStyle, kClassName, title.c_str(), WS_POPUP, w.left, w.top, w.Width(), w.Height(),
                              nullptr, nullptr, module, &ws);
  if (!hwnd) {
    base::Logf("banner: CreateWindowEx: %s", win::LastError().Message().c_str());
    // The class name has to be free again, or a later Start in this process could not register it.
    UnregisterClassW(kClassName, module);
    ready.set_value(false);
    return;
  }
  // The handle is stored before abandoned is read, while Start sets abandoned before it reads the
  // handle. Whichever side comes second sees the other's write, so a window finished too late is
  // closed by at least one of them.
  st->hwnd.store(hwnd);
  if (st->abandoned.load()) {
    DestroyWindow(hwnd);
    UnregisterClassW(kClassName, module);
    st->hwnd.store(nullptr);
    ready.set_value(false);
    return;
  }

  if (!SetWindowDisplayAffinity(hwnd, kExcludeFromCapture)) base::Log(kCaptureWarning);
  if (auto fn = dwmSetWindowAttribute.Get()) {
    DWORD pref = kCornerRound;
    (*fn)(hwnd, kCornerPreference, &pref, sizeof pref);
  }

  // A negative height asks for the height of the characters, without the internal leading that a
  // positive one includes. The font is made before ready is set, and so before Start's caller can
  // ask for the window to be shown.
  ws.font = CreateFontW(-ws.layout.fontHeight, 0, 0, 0, 600, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                        CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_DONTCARE, L"Segoe UI");

  ready.set_value(true);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // Only reached when the banner is destroyed: the process normally keeps the window.
  st->hwnd.store(nullptr);
  if (ws.font) DeleteObject(ws.font);
  UnregisterClassW(kClassName, module);
}

}  // namespace

class Banner {
 public:
  explicit Banner(std::shared_ptr<State> st) : st_(std::move(st)) {}
  // Only the thread that created a window may destroy it, so this posts kClose and waits for the
  // loop to end. With no handle, or when the post fails, the join might never return, so the
  // thread is detached instead.
  ~Banner() {
    if (!thread_.joinable()) return;
    HWND hwnd = st_->hwnd.load();
    if (hwnd && PostMessageW(hwnd, kClose, 0, 0)) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }

  HWND Window() const { return st_->hwnd.load(); }

  std::shared_ptr<State> st_;
  std::thread thread_;
};

std::shared_ptr<Banner> Start(const std::string&) {
  auto st = std::make_shared<State>();
  auto b = std::make_shared<Banner>(st);
  std::promise<bool> ready;
  auto done = ready.get_future();
  b->thread_ = std::thread(windowTask, st, std::move(ready));
  // get is reached only when the future is ready, so the wait ends after three seconds at most. A
  // timeout and a reported failure both take this branch.
  if (done.wait_for(std::chrono::seconds(3)) != std::future_status::ready || !done.get()) {
    // A window thread that is still starting ends on its own; a window it made already goes.
    st->abandoned.store(true);
    if (HWND hwnd = st->hwnd.load()) PostMessageW(hwnd, kClose, 0, 0);
    // Once detached the thread is no longer joinable, so the destructor of b returns at its first
    // check.
    b->thread_.detach();
    base::Log(kStartFailed);
    return nullptr;
  }
  return b;
}

void Show(Banner* b) {
  if (!b) return;
  if (HWND hwnd = b->Window()) PostMessageW(hwnd, kShow, 0, 0);
}

void Hide(Banner* b) {
  if (!b) return;
  if (HWND hwnd = b->Window()) PostMessageW(hwnd, kHide, 0, 0);
}

void SetText(Banner* b, std::string text) {
  if (!b) return;
  b->st_->label.store(std::make_shared<const std::string>(std::move(text)));
  // The label is stored first: the window thread reads it when the resulting WM_PAINT arrives.
  // InvalidateRect may be called from any thread.
  if (HWND hwnd = b->Window()) InvalidateRect(hwnd, nullptr, FALSE);
}

void OnDisconnect(Banner* b, std::function<void()> action) {
  if (!b) return;
  b->st_->action.store(action ? std::make_shared<const std::function<void()>>(std::move(action)) : nullptr);
}

}  // namespace banner
