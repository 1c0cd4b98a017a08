// The quick-support window on Windows: a fixed-size captioned window drawn with GDI on a dark
// background, on a thread of its own with its own message loop. Other threads only store the
// state under the lock and post the repaint and close requests.
#include <windows.h>
#include <windowsx.h>
#include <dwmapi.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "base/worker.h"
#include "supportui/layout.h"
#include "supportui/supportui.h"
#include "win/dll.h"

namespace supportui {

namespace {

// Both values lie in the WM_APP range that Windows leaves to applications, so they cannot clash
// with system messages. Other threads post them to the window, and windowProc handles them on its
// own thread.
constexpr UINT kRepaint = WM_APP + 1;       // 0x8001
constexpr UINT kCloseRequest = WM_APP + 2;  // 0x8002
constexpr DWORD kStyle = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;  // 0xCA0000
constexpr DWORD kExStyle = WS_EX_APPWINDOW;                        // 0x40000
constexpr DWORD kUseImmersiveDarkMode = 20;  // DWMWA_USE_IMMERSIVE_DARK_MODE
constexpr DWORD kCaptionColor = 35;          // DWMWA_CAPTION_COLOR

// Looked up by name at run time, so the program still starts where the library lacks the function.
// Get() yields something false in that case, and callers test it before use.
win::LateFunction<decltype(&::GetDpiForSystem)> getDpiForSystem(L"user32.dll", "GetDpiForSystem");
win::LateFunction<decltype(&::DwmSetWindowAttribute)> dwmSetWindowAttribute(L"dwmapi.dll", "DwmSetWindowAttribute");

COLORREF rgb(Colour c) { return RGB(c.r, c.g, c.b); }
RECT rect(const Box& b) { return RECT{b.left, b.top, b.right, b.bottom}; }

// Windows counts 96 dots per inch as normal size, so 144 gives 1.5. A missing function or a zero
// result falls back to 1.
double systemScale() {
  auto fn = getDpiForSystem.Get();
  if (!fn) return 1;
  const UINT dpi = (*fn)();
  return dpi ? dpi / 96.0 : 1.0;
}

// What other threads share with the window's thread.
struct Shared {
  // Null until the window exists and again after its message loop ends. Other threads test it
  // before posting.
  std::atomic<HWND> hwnd{nullptr};
  std::atomic<bool> abandoned{false};  // the owner is gone: a window made now goes at once
  base::Context closed;
  // Held through an atomic shared pointer, so SetOnEnd can replace the action while an earlier one
  // is still running on its own reference.
  std::atomic<std::shared_ptr<const std::function<void()>>> onEnd;
  mutable base::Worker actions{1};  // runs the End session action off the window's thread

  std::mutex mu;  // guards the three fields below
  std::string code;
  int state = StateStarting;
  std::string status{kStartingText};
};

// The window procedure's own state; only the window's thread touches it.
struct Proc {
  std::shared_ptr<Shared> sh;
  double scale = 1;
  Layout layout;  // the button's rectangle is fixed when the window is made
  HCURSOR hand = nullptr;
  HFONT label = nullptr, code = nullptr, body = nullptr, button = nullptr;
  bool hover = false;

  // Proc lives on windowTask's stack beyond the message loop, so the fonts are deleted only once
  // nothing can paint with them. The cursor is a shared system one and must not be destroyed here.
  ~Proc() {
    for (HFONT f : {label, code, body, button})
      if (f) DeleteObject(f);
  }
};

// The negative height asks GDI for the character height; a positive one would mean the whole cell,
// including internal leading, and give smaller text.
HFONT makeFont(const Font& f) {
  std::wstring face = base::Wide(kFontFace);
  return CreateFontW(-f.height, 0, 0, 0, f.weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                     CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_DONTCARE, face.c_str());
}

// The outline comes from the pen in the device context; paint selects the null pen first, so
// shapes are plain fills. An ellipse ignores corner.
void fill(HDC dc, const Box& b, Colour c, int corner, bool ellipse = false) {
  HBRUSH brush = CreateSolidBrush(rgb(c));
  HGDIOBJ old = SelectObject(dc, brush);
  if (ellipse) {
    Ellipse(dc, b.left, b.top, b.right, b.bottom);
  } else {
    RoundRect(dc, b.left, b.top, b.right, b.bottom, corner, corner);
  }
  // The brush has to be selected out before it is deleted, because GDI objects must not be deleted
  // while in use by a device context.
  SelectObject(dc, old);
  DeleteObject(brush);
}

// DT_NOPREFIX keeps an ampersand as a plain character instead of an underline mark. The font stays
// selected afterwards; paint restores the original at its end.
void text(HDC dc, HFONT font, Colour c, std::string_view s, const Box& b, UINT format) {
  SelectObject(dc, font);
  SetTextColor(dc, rgb(c));
  std::wstring w = base::Wide(s);
  RECT r = rect(b);
  DrawTextW(dc, w.c_str(), static_cast<int>(w.size()), &r, format | DT_NOPREFIX);
}

void paint(HWND hwnd, Proc& p) {
  std::string code, status;
  int state;
  {
    // Copying the fields keeps the lock short, so Set on another thread never waits for drawing.
    std::lock_guard lock(p.sh->mu);
    code = p.sh->code;
    state = p.sh->state;
    status = p.sh->status;
  }
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  if (!dc) return;
  RECT client;
  GetClientRect(hwnd, &client);
  // The layout follows the real client width, but the button is taken from the stored layout. The
  // mouse handlers test that same rectangle, so what is drawn and what reacts to a click stay
  // together.
  Layout l = ComputeLayout(p.scale, client.right);
  l.button = p.layout.button;

  HBRUSH bg = CreateSolidBrush(rgb(kBackground));
  FillRect(dc, &client, bg);
  DeleteObject(bg);
  HGDIOBJ oldPen = SelectObject(dc, GetStockObject(NULL_PEN));
  HGDIOBJ oldFont = SelectObject(dc, p.label);
  SetBkMode(dc, TRANSPARENT);

  text(dc, p.label, kHeadingColour, kHeading, l.heading, DT_SINGLELINE | DT_LEFT | DT_TOP);
  fill(dc, l.codeBox, kCodeBox, l.codeCorner);
  text(dc, p.code, kText, code.empty() ? kPlaceholder : std::string_view(code), l.codeBox,
       DT_SINGLELINE | DT_CENTER | DT_VCENTER);
  text(dc, p.body, kText, kInstructions, l.instructions, DT_WORDBREAK);
  text(dc, p.body, kWarningColour, kWarning, l.warning, DT_WORDBREAK);
  fill(dc, l.dot, DotColour(state), 0, true);
  text(dc, p.body, kText, status, l.status, DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS);
  fill(dc, l.button, ButtonColour(state, p.hover), l.buttonCorner);
  text(dc, p.button, kButtonText, ButtonText(state), l.button, DT_SINGLELINE | DT_CENTER | DT_VCENTER);

  SelectObject(dc, oldFont);
  SelectObject(dc, oldPen);
  EndPaint(hwnd, &ps);
}

// The posted task captures the shared pointer, which keeps the action alive even if SetOnEnd
// replaces it before the task runs. Nothing is posted when there is no action.
void endSession(const Shared& sh) {
  auto action = sh.onEnd.load();
  if (!action || !*action) return;
  sh.actions.Post([action] { (*action)(); });
}

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // The Proc pointer passed to CreateWindowExW arrives here and is stored in the window. Messages
  // that come earlier find no pointer and get default handling.
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* p = reinterpret_cast<Proc*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!p) return DefWindowProcW(hwnd, msg, wp, lp);

  switch (msg) {
    case WM_DESTROY:
      p->sh->closed.Cancel();
      // WM_NCDESTROY still follows; with the pointer cleared it goes to DefWindowProcW and cannot
      // reach Proc. PostQuitMessage then ends the loop in windowTask.
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      PostQuitMessage(0);
      return 0;
    case WM_PAINT:
      paint(hwnd, *p);
      return 0;
    case WM_CLOSE:
    // DestroyWindow works only on the thread that made the window, which is why Close posts this
    // message instead of calling it.
    case kCloseRequest:
      DestroyWindow(hwnd);
      return 0;
    case WM_ERASEBKGND:
      // Claims the background is erased. paint fills the whole client area itself, so a separate
      // erase would only add flicker.
      return 1;
    case WM_SETCURSOR:
      if (p->hover) {
        SetCursor(p->hand);
        // Returning 1 stops default handling, which would put the class's arrow back over the
        // button.
        return 1;
      }
      break;
    case WM_MOUSEMOVE: {
      const bool hover = p->layout.button.Contains(GET_X_LPARAM(lp), GET_Y_LPARAM(lp));
      if (hover != p->hover) {
        p->hover = hover;
        InvalidateRect(hwnd, nullptr, FALSE);
      }
      return 0;
    }
    case WM_LBUTTONUP:
      if (p->layout.button.Contains(GET_X_LPARAM(lp), GET_Y_LPARAM(lp))) {
        int state;
        {
          std::lock_guard lock(p->sh->mu);
          state = p->sh->state;
        }
        // While connected, the click only queues the action and the window stays open; in any
        // other state the button closes it.
        if (state == StateConnected) {
          endSession(*p->sh);
        } else {
          DestroyWindow(hwnd);
        }
      }
      return 0;
    case kRepaint:
      InvalidateRect(hwnd, nullptr, FALSE);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// The window's thread: makes the window, reports whether it exists, runs its message loop.
void windowTask(std::shared_ptr<Shared> sh, std::promise<bool> ready) {
  const std::wstring className = base::Wide(kClassName);
  HINSTANCE module = GetModuleHandleW(nullptr);
  // The window keeps a raw pointer to this object, so it must stay in scope until the message loop
  // has ended.
  Proc p;
  p.sh = sh;
  p.scale = systemScale();
  p.layout = ComputeLayout(p.scale);
  HCURSOR arrow = LoadCursorW(nullptr, IDC_ARROW);
  p.hand = LoadCursorW(nullptr, IDC_HAND);
  HICON icon = LoadIconW(module, MAKEINTRESOURCEW(1));
  if (!icon) icon = LoadIconW(nullptr, IDI_APPLICATION);

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = 0;
  wc.lpfnWndProc = windowProc;
  wc.hInstance = module;
  wc.hIcon = icon;
  wc.hIconSm = icon;
  wc.hCursor = arrow;
  wc.lpszClassName = className.c_str();
  if (!RegisterClassExW(&wc)) {
    base::Logf("quick support window: RegisterClassEx: %s", win::LastError().Message().c_str());
    // Cancelled before the promise is set, so that Open returns with Closed() already cancelled.
    // Each path through this function sets the promise once.
    sh->closed.Cancel();
    ready.set_value(false);
    return;
  }

  // The layout gives the client size; this adds the frame. With a client of 400 by 300, side
  // borders of 8 and a top of 31, the rectangle becomes -8, -31, 408, 308, so the outer size is
  // 416 by 339.
  RECT outer{0, 0, p.layout.width, p.layout.height};
  AdjustWindowRectEx(&outer, kStyle, FALSE, kExStyle);
  const int ow = outer.right - outer.left, oh = outer.bottom - outer.top;
  const int left = (GetSystemMetrics(SM_CXSCREEN) - ow) / 2;
  const int top = (GetSystemMetrics(SM_CYSCREEN) - oh) / 2;
  const std::wstring title = base::Wide(kTitle);
  HWND hwnd = CreateWindowExW(kExStyle, className.c_str(), title.c_str(), kStyle, left, top, ow, oh, nullptr, nullptr,
                              module, &p);
  if (!hwnd) {
    base::Logf("quick support window: CreateWindowEx: %s", win::LastError().Message().c_str());
    UnregisterClassW(className.c_str(), module);
    sh->closed.Cancel();
    ready.set_value(false);
    return;
  }
  // Stored before abandoned is read further down, while the destructor sets abandoned before it
  // reads hwnd. Whichever thread is first, either the close request is posted or the check below
  // destroys the window.
  sh->hwnd.store(hwnd);

  if (auto fn = dwmSetWindowAttribute.Get()) {
    DWORD dark = 1;
    DWORD caption = rgb(kBackground);
    (*fn)(hwnd, kUseImmersiveDarkMode, &dark, sizeof dark);
    (*fn)(hwnd, kCaptionColor, &caption, sizeof caption);
  }
  // The fonts have to exist before the message loop runs, since paint selects them without a
  // check.
  Layout fonts = p.layout;
  p.label = makeFont(fonts.label);
  p.code = makeFont(fonts.code);
  p.body = makeFont(fonts.body);
  p.button = makeFont(fonts.buttonFont);

  ShowWindow(hwnd, SW_SHOW);
  SetForegroundWindow(hwnd);
  ready.set_value(true);
  if (sh->abandoned.load()) DestroyWindow(hwnd);

  MSG msg;
  // GetMessageW returns 0 for WM_QUIT and -1 on an error; both end the loop.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // Cleared so that later calls to Set or Close post nothing to a dead handle, whose value Windows
  // may give to another window.
  sh->hwnd.store(nullptr);
  sh->closed.Cancel();
  // Frees the class name, so a later Open in this process can register it again.
  UnregisterClassW(className.c_str(), module);
}

class Win32Window : public Window {
 public:
  Win32Window() : sh_(std::make_shared<Shared>()) {}
  ~Win32Window() override {
    sh_->abandoned.store(true);
    Close();
    // Joined explicitly before the worker is stopped, because the window's thread may post to that
    // worker until it ends.
    if (thread_.joinable()) thread_.join();
    sh_->actions.Stop();
  }

  void Set(const std::string& code, State state, const std::string& status) override {
    {
      std::lock_guard lock(sh_->mu);
      if (!code.empty()) sh_->code = code;
      sh_->state = state;
      sh_->status = status;
    }
    // Without a window the values are just stored, and the first paint picks them up.
    if (HWND hwnd = sh_->hwnd.load()) PostMessageW(hwnd, kRepaint, 0, 0);
  }
  base::Context Closed() const override { return sh_->closed; }
  void Close() override {
    if (HWND hwnd = sh_->hwnd.load()) PostMessageW(hwnd, kCloseRequest, 0, 0);
  }
  void SetOnEnd(std::function<void()> action) override {
    sh_->onEnd.store(action ? std::make_shared<const std::function<void()>>(std::move(action)) : nullptr);
  }

  void start() {
    std::promise<bool> ready;
    auto done = ready.get_future();
    thread_ = std::jthread(windowTask, sh_, std::move(ready));
    // A timeout is only logged: the thread carries on and may still show the window. The future
    // comes from a promise, so dropping it does not block.
    if (done.wait_for(std::chrono::seconds(3)) != std::future_status::ready)
      base::Log("quick support window: the window is slow to appear");
  }

 private:
  std::shared_ptr<Shared> sh_;
  std::jthread thread_;
};

}  // namespace

std::shared_ptr<Window> Open(const std::string&) {
  auto w = std::make_shared<Win32Window>();
  w->start();
  return w;
}

}  // namespace supportui
