// The window base on Windows: a window of its own class, painted with GDI into a memory bitmap
// that is copied to the window, on a thread of its own with its own message loop. Other threads
// only post messages to the window.
#include <windows.h>
#include <windowsx.h>
#include <dwmapi.h>

#include <atomic>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "ui/window.h"
#include "win/dll.h"

namespace ui {

namespace {

// Open starts a thread that makes the window (Create), pumps its messages (Run) and frees its GDI
// objects before it ends. Requests from other threads, and the Content's own through Host, become
// the four private messages below, so they are acted on between callbacks, never inside one.
// handle turns mouse, key and timer messages into Content calls. A refresh goes through place,
// which asks the Content for its box and invalidates the window, and from there to paint. Closing
// runs from kClose through DestroyWindow to WM_DESTROY, which cancels closed and ends the loop.
constexpr UINT kShow = WM_APP + 1;
constexpr UINT kHide = WM_APP + 2;
constexpr UINT kRefresh = WM_APP + 3;
constexpr UINT kClose = WM_APP + 4;
constexpr UINT_PTR kTimer = 1;
constexpr DWORD kBarExStyle = WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE;  // 0x08000088
constexpr DWORD kDialogStyle = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;              // 0xCA0000
constexpr DWORD kExcludeFromCapture = 0x11;                                          // WDA_EXCLUDEFROMCAPTURE
constexpr DWORD kUseImmersiveDarkMode = 20;                                          // DWMWA_USE_IMMERSIVE_DARK_MODE
constexpr DWORD kCornerPreference = 33;                                              // DWMWA_WINDOW_CORNER_PREFERENCE
constexpr DWORD kCaptionColor = 35;                                                  // DWMWA_CAPTION_COLOR
constexpr DWORD kCornerRound = 2;                                                    // DWMWCP_ROUND

// Looked up at run time and tested before use: without the first the scale stays 1, without the
// second corners and title bar keep the system's look.
win::LateFunction<decltype(&::GetDpiForSystem)> getDpiForSystem(L"user32.dll", "GetDpiForSystem");
win::LateFunction<decltype(&::DwmSetWindowAttribute)> dwmSetWindowAttribute(L"dwmapi.dll", "DwmSetWindowAttribute");

// COLORREF has red in its low byte: {0x11, 0x22, 0x33} becomes 0x00332211.
COLORREF rgb(Colour c) { return RGB(c.r, c.g, c.b); }

}  // namespace

// Shared by the owner's threads and the window's thread, hence the atomics. thread is declared
// last so that it is destroyed, and so joined, before the members it uses.
struct Window::Impl {
  Setup setup;
  std::shared_ptr<Content> content;
  base::Context closed;
  std::atomic<bool> ready{false};
  std::atomic<HWND> hwnd{nullptr};
  std::atomic<bool> abandoned{false};  // the owner is gone: a window made now goes at once
  std::jthread thread;

  // Loads the handle once, so the test and the post see the same value. A request made before
  // Create stores the handle, or after it is cleared, is dropped; the destructor relies on
  // abandoned for that case.
  void Post(UINT msg) {
    if (HWND h = hwnd.load()) PostMessageW(h, msg, 0, 0);
  }
};

namespace {

// The window's thread's own objects; only that thread uses them.
class Win32Window final : public Host, public Canvas {
 public:
  explicit Win32Window(Window::Impl& w) : w_(w), content_(*w.content) {}
  ~Win32Window() override {
    for (auto& [f, h] : fonts_) DeleteObject(h);
    if (measure_) DeleteDC(measure_);
  }

  bool Create();
  void Run();

  // Host
  void Refresh() override { PostMessageW(hwnd_, kRefresh, 0, 0); }
  // Posted even though this is the window's own thread: destroying at once would run WM_DESTROY
  // inside the Content callback that asked for it.
  void Close() override { PostMessageW(hwnd_, kClose, 0, 0); }
  void Publish(std::string_view, std::string_view) override {}

  // Canvas
  int Width(const Font& f, std::string_view text) override {
    // Measures on measure_, not dc_, because Place needs text widths before the window exists and
    // outside any painting.
    SelectObject(measure_, font(f));
    const std::wstring w = base::Wide(text);
    SIZE size{};
    GetTextExtentPoint32W(measure_, w.c_str(), static_cast<int>(w.size()), &size);
    return size.cx;
  }
  FontMetrics Metrics(const Font& f) override {
    SelectObject(measure_, font(f));
    TEXTMETRICW tm{};
    GetTextMetricsW(measure_, &tm);
    return {tm.tmAscent, tm.tmDescent};
  }
  // FillRect leaves out the right and bottom edges, as Box does: {0, 0, 10, 4} colours 40 pixels.
  void Fill(const Box& b, Colour c) override {
    HBRUSH brush = CreateSolidBrush(rgb(c));
    RECT r{b.left, b.top, b.right, b.bottom};
    FillRect(dc_, &r, brush);
    DeleteObject(brush);
  }
  void FillRound(const Box& b, int diameter, Colour c) override { shape(b, diameter, c, false); }
  void FillEllipse(const Box& b, Colour c) override { shape(b, 0, c, true); }
  void Text(const Font& f, Colour c, std::string_view text, int x, int baseline, const Box& clip) override {
    SelectObject(dc_, font(f));
    SetTextColor(dc_, rgb(c));
    SetBkMode(dc_, TRANSPARENT);
    // Makes the y given to ExtTextOutW the baseline, which is what CentredBaseline computes.
    SetTextAlign(dc_, TA_BASELINE | TA_LEFT | TA_NOUPDATECP);
    const std::wstring w = base::Wide(text);
    RECT r{clip.left, clip.top, clip.right, clip.bottom};
    ExtTextOutW(dc_, x, baseline, ETO_CLIPPED, &r, w.c_str(), static_cast<UINT>(w.size()), nullptr);
  }

  LRESULT handle(UINT msg, WPARAM wp, LPARAM lp);
  // The window's handle, from its first message on (before CreateWindowEx returns).
  void Attach(HWND hwnd) { hwnd_ = hwnd; }

 private:
  void shape(const Box& b, int diameter, Colour c, bool ellipse) {
    HBRUSH brush = CreateSolidBrush(rgb(c));
    HGDIOBJ oldBrush = SelectObject(dc_, brush);
    HGDIOBJ oldPen = SelectObject(dc_, GetStockObject(NULL_PEN));
    if (ellipse) {
      Ellipse(dc_, b.left, b.top, b.right, b.bottom);
    } else {
      RoundRect(dc_, b.left, b.top, b.right, b.bottom, diameter, diameter);
    }
    // GDI does not delete a brush that is still selected, so the old objects go back first.
    SelectObject(dc_, oldPen);
    SelectObject(dc_, oldBrush);
    DeleteObject(brush);
  }
  // Fonts are made once per height and weight and kept until the destructor, so callers must not
  // delete them. The negative height asks for character height rather than cell height: Font{16,
  // 600} passes -16.
  HFONT font(const Font& f) {
    for (auto& [k, v] : fonts_)
      if (k == f) return v;
    const std::wstring face = base::Wide(kFontFace);
    HFONT h = CreateFontW(-f.height, 0, 0, 0, f.weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                          CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_DONTCARE, face.c_str());
    fonts_.emplace_back(f, h);
    return h;
  }
  void paint();
  void place();
  void armTimer();
  void log(const std::string& what) { base::Logf("%s: %s", w_.setup.logName.c_str(), what.c_str()); }

  Window::Impl& w_;
  Content& content_;
  HWND hwnd_ = nullptr;
  HDC measure_ = nullptr;  // a memory device context for measuring text at any time
  // Set only while paint runs; the drawing methods need it, so they belong in Content::Paint,
  // while Width and Metrics work at any time.
  HDC dc_ = nullptr;       // the picture being painted
  HCURSOR hand_ = nullptr;
  std::vector<std::pair<Font, HFONT>> fonts_;
  double scale_ = 1;
  Monitor monitor_;
  Box box_;  // the client area on the screen
  bool handShown_ = false, tracking_ = false;
};

// CreateWindowExW passes the Win32Window as its last argument; WM_NCCREATE brings it here and it
// is kept in the window's user data. Messages that come earlier find no pointer and get the
// default handling.
LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    static_cast<Win32Window*>(cs->lpCreateParams)->Attach(hwnd);
  }
  auto* w = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!w) return DefWindowProcW(hwnd, msg, wp, lp);
  // Detaches the object first, so messages after WM_DESTROY, such as WM_NCDESTROY, no longer reach
  // it; w was read above, so this one still does.
  if (msg == WM_DESTROY) SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
  return w->handle(msg, wp, lp);
}

Key keyOf(WPARAM vk) {
  switch (vk) {
    case VK_RETURN:
      return Key::Enter;
    case VK_ESCAPE:
      return Key::Escape;
    case VK_TAB:
      return (GetKeyState(VK_SHIFT) & 0x8000) ? Key::BackTab : Key::Tab;
    case VK_LEFT:
      return Key::Left;
    case VK_RIGHT:
      return Key::Right;
    case VK_SPACE:
      return Key::Space;
    case 'Y':
      return Key::Yes;
    case 'N':
      return Key::No;
    default:
      return Key::Other;
  }
}

bool Win32Window::Create() {
  const Setup& s = w_.setup;
  HINSTANCE module = GetModuleHandleW(nullptr);
  measure_ = CreateCompatibleDC(nullptr);
  hand_ = LoadCursorW(nullptr, IDC_HAND);
  if (auto fn = getDpiForSystem.Get()) scale_ = ScaleFromDPI((*fn)());
  monitor_ = {0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN), true};
  // Must precede Place, as must the measuring context, scale and monitor above: the Content may
  // use them all there.
  content_.host = this;

  const std::wstring className = base::Wide(s.className);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = 0;
  wc.lpfnWndProc = windowProc;
  wc.hInstance = module;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = className.c_str();
  if (s.kind == Kind::Dialog) {
    HICON icon = LoadIconW(module, MAKEINTRESOURCEW(1));
    if (!icon) icon = LoadIconW(nullptr, IDI_APPLICATION);
    wc.hIcon = wc.hIconSm = icon;
  }
  // Fails while the name is still registered in this module, so the later failure paths and the
  // end of Run unregister it.
  if (!RegisterClassExW(&wc)) {
    log("RegisterClassEx: " + win::LastError().Message());
    return false;
  }

  box_ = content_.Place(*this, scale_, monitor_);
  DWORD style = WS_POPUP, ex = kBarExStyle;
  RECT outer{box_.left, box_.top, box_.right, box_.bottom};
  if (s.kind == Kind::Dialog) {
    style = kDialogStyle;
    ex = WS_EX_APPWINDOW | (s.above ? WS_EX_TOPMOST : 0);
    outer = {0, 0, box_.Width(), box_.Height()};
    // Grows the client size by the frame, so it needs the very styles the window is created with.
    // Should 400x300 become {-3, -26, 403, 303}, the outer size is 406x329, and on a 1920x1080
    // monitor the corner lands at 757, 375.
    AdjustWindowRectEx(&outer, style, FALSE, ex);
    const int ow = outer.right - outer.left, oh = outer.bottom - outer.top;
    outer.left = (monitor_.width - ow) / 2;
    outer.top = (monitor_.height - oh) / 2;
    outer.right = outer.left + ow;
    outer.bottom = outer.top + oh;
  }
  const std::wstring title = base::Wide(s.title);
  HWND hwnd = CreateWindowExW(ex, className.c_str(), title.c_str(), style, outer.left, outer.top,
                              outer.right - outer.left, outer.bottom - outer.top, nullptr, nullptr, module, this);
  if (!hwnd) {
    log("CreateWindowEx: " + win::LastError().Message());
    UnregisterClassW(className.c_str(), module);
    return false;
  }
  hwnd_ = hwnd;
  // Store the handle, then read abandoned; ~Window does the reverse, setting abandoned before it
  // reads the handle. Whatever the timing, one side sees the other: either kClose gets posted or
  // the window is destroyed here. Swapping either pair could leave the join waiting for a window
  // nobody closes.
  w_.hwnd.store(hwnd);
  if (w_.abandoned.load()) {
    DestroyWindow(hwnd);
    UnregisterClassW(className.c_str(), module);
    return false;
  }

  auto dwm = dwmSetWindowAttribute.Get();
  if (s.kind == Kind::Bar) {
    if (!SetWindowDisplayAffinity(hwnd, kExcludeFromCapture) && !s.captureWarning.empty()) base::Log(s.captureWarning);
    if (dwm) {
      DWORD pref = kCornerRound;
      (*dwm)(hwnd, kCornerPreference, &pref, sizeof pref);
    }
  } else {
    if (dwm) {
      DWORD dark = 1;
      DWORD caption = rgb(s.background);
      (*dwm)(hwnd, kUseImmersiveDarkMode, &dark, sizeof dark);
      (*dwm)(hwnd, kCaptionColor, &caption, sizeof caption);
    }
    ShowWindow(hwnd, SW_SHOW);
    SetForegroundWindow(hwnd);
    if (s.focus) SetFocus(hwnd);
  }
  // Run arms the timer only after a message, and a hidden Bar may get none, so the first tick is
  // arranged here.
  armTimer();
  return true;
}

void Win32Window::Run() {
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
    // Any message may have led the Content to change NextTick; setting the timer again under the
    // same id replaces it.
    if (w_.hwnd.load()) armTimer();
  }
  // Cleared before the class goes, so other threads stop posting to a handle that Windows may
  // reuse.
  w_.hwnd.store(nullptr);
  UnregisterClassW(base::Wide(w_.setup.className).c_str(), GetModuleHandleW(nullptr));
}

void Win32Window::armTimer() {
  const auto next = content_.NextTick();
  if (next == Content::Clock::time_point::max()) {
    KillTimer(hwnd_, kTimer);
    return;
  }
  // Rounded up so the timer does not fire just before the tick is due: 10.2 ms becomes 11. The
  // clamp turns an overdue tick into the shortest timer and a tick five minutes away into a 60 s
  // one, whose WM_TIMER finds nothing due and leads to a new timer.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - Content::Clock::now()).count();
  SetTimer(hwnd_, kTimer, static_cast<UINT>(std::clamp<long long>(ms, USER_TIMER_MINIMUM, 60'000)), nullptr);
}

// A Bar follows the Content's box, position included. A Dialog takes only a new size and stays
// where the user dragged it.
void Win32Window::place() {
  const Box now = content_.Place(*this, scale_, monitor_);
  if (w_.setup.kind == Kind::Bar) {
    if (!(now == box_))
      SetWindowPos(hwnd_, nullptr, now.left, now.top, now.Width(), now.Height(), SWP_NOZORDER | SWP_NOACTIVATE);
  } else if (now.Width() != box_.Width() || now.Height() != box_.Height()) {
    RECT outer{0, 0, now.Width(), now.Height()};
    AdjustWindowRectEx(&outer, GetWindowLongW(hwnd_, GWL_STYLE), FALSE, GetWindowLongW(hwnd_, GWL_EXSTYLE));
    SetWindowPos(hwnd_, nullptr, 0, 0, outer.right - outer.left, outer.bottom - outer.top,
                 SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOMOVE);
  }
  box_ = now;
  // Done even when the box is unchanged, since the content may differ. WM_PAINT waits until the
  // queue is empty, so refreshes in a row share one paint.
  InvalidateRect(hwnd_, nullptr, FALSE);
}

void Win32Window::paint() {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd_, &ps);
  if (!dc) return;
  RECT client;
  GetClientRect(hwnd_, &client);
  HDC mem = CreateCompatibleDC(dc);
  // Made from dc, not mem: a new memory context holds a monochrome bitmap and would yield another.
  // At least 1x1, because a minimised window has an empty client area.
  HBITMAP bmp = CreateCompatibleBitmap(dc, std::max(1L, client.right), std::max(1L, client.bottom));
  HGDIOBJ oldBmp = SelectObject(mem, bmp);
  // Remembers the context's first font, so the cached font that Text selects can be taken out
  // again before the context is deleted.
  HGDIOBJ oldFont = SelectObject(mem, GetStockObject(DEFAULT_GUI_FONT));
  dc_ = mem;
  Fill({0, 0, static_cast<int>(client.right), static_cast<int>(client.bottom)}, w_.setup.background);
  content_.Paint(*this);
  dc_ = nullptr;
  BitBlt(dc, 0, 0, client.right, client.bottom, mem, 0, 0, SRCCOPY);
  SelectObject(mem, oldFont);
  SelectObject(mem, oldBmp);
  DeleteObject(bmp);
  DeleteDC(mem);
  EndPaint(hwnd_, &ps);
}

LRESULT Win32Window::handle(UINT msg, WPARAM wp, LPARAM lp) {
  const bool bar = w_.setup.kind == Kind::Bar;
  switch (msg) {
    case WM_PAINT:
      paint();
      return 0;
    case WM_ERASEBKGND:
      // Claims the erasing is done: paint covers the whole client area, and a separate erase would
      // flicker.
      return 1;
    case WM_SETCURSOR:
      // Uses the last answer of Pointer, and only over the client area, so the title bar keeps its
      // own cursor.
      if (handShown_ && LOWORD(lp) == HTCLIENT) {
        SetCursor(hand_);
        return 1;
      }
      break;
    case WM_MOUSEACTIVATE:
      if (bar) return MA_NOACTIVATE;  // a click never activates the bar or takes the focus
      break;
    case WM_MOUSEMOVE:
      if (!tracking_) {
        // A leave notice is good for one WM_MOUSELEAVE, which clears tracking_ so that the next
        // move asks again.
        TRACKMOUSEEVENT tme{sizeof tme, TME_LEAVE, hwnd_, 0};
        if (TrackMouseEvent(&tme)) tracking_ = true;
      }
      handShown_ = content_.Pointer(GET_X_LPARAM(lp), GET_Y_LPARAM(lp));
      return 0;
    case WM_MOUSELEAVE:
      tracking_ = false;
      handShown_ = false;
      content_.Leave();
      return 0;
    case WM_LBUTTONDOWN:
      content_.Press(GET_X_LPARAM(lp), GET_Y_LPARAM(lp));
      return 0;
    case WM_LBUTTONUP:
      content_.Release(GET_X_LPARAM(lp), GET_Y_LPARAM(lp));
      return 0;
    case WM_KEYDOWN:
      content_.KeyPressed(keyOf(wp));
      return 0;
    case WM_TIMER:
      if (wp == kTimer) {
        const auto now = Content::Clock::now();
        // The timer may have been cut to 60 s, so the due time is tested again.
        if (content_.NextTick() <= now) content_.Tick(now);
      }
      return 0;
    case WM_CLOSE:
      content_.CloseAsked(*this);
      return 0;
    case kShow:
      SetWindowPos(hwnd_, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE | SWP_SHOWWINDOW);
      return 0;
    case kHide:
      ShowWindow(hwnd_, SW_HIDE);
      handShown_ = false;
      content_.Leave();
      return 0;
    case kRefresh:
      place();
      return 0;
    case kClose:
      DestroyWindow(hwnd_);
      return 0;
    case WM_DESTROY:
      KillTimer(hwnd_, kTimer);
      w_.closed.Cancel();
      PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd_, msg, wp, lp);
}

}  // namespace

Window::Window(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<Window> Window::Open(Setup setup, std::shared_ptr<Content> content) {
  auto impl = std::make_unique<Impl>();
  impl->setup = std::move(setup);
  impl->content = std::move(content);
  Impl* p = impl.get();
  std::unique_ptr<Window> w(new Window(std::move(impl)));
  std::promise<bool> ready;
  auto done = ready.get_future();
  p->thread = std::jthread([p, ready = std::move(ready)]() mutable {
    {
      // This scope destroys the fonts and the measuring context on the thread that made them,
      // before the final Cancel. Open may have stopped waiting by then; p stays valid because
      // ~Window joins first.
      Win32Window x(*p);
      const bool ok = x.Create();
      p->ready = ok;
      if (!ok) p->closed.Cancel();  // before Open returns
      ready.set_value(ok);
      if (ok) x.Run();
    }
    p->hwnd.store(nullptr);
    p->closed.Cancel();
  });
  if (done.wait_for(std::chrono::seconds(3)) != std::future_status::ready)
    base::Logf("%s: the window is slow to appear", p->setup.logName.c_str());
  return w;
}

// Must not run on the window's own thread, which cannot join itself: a Content callback may call
// Close but not drop the Window.
Window::~Window() {
  impl_->abandoned.store(true);
  Close();
  if (impl_->thread.joinable()) impl_->thread.join();
}

bool Window::Ready() const { return impl_->ready.load(); }
base::Context Window::Closed() const { return impl_->closed; }
void Window::Show() { impl_->Post(kShow); }
void Window::Hide() { impl_->Post(kHide); }
void Window::Refresh() { impl_->Post(kRefresh); }
void Window::Close() { impl_->Post(kClose); }

}  // namespace ui
