// The window base on X11: a window of its own X connection, drawn with Xlib and Xft into a
// pixmap that is copied to the window, on a thread of its own. Other threads never touch X: they
// leave requests under the lock and wake the thread (x11::Wakeup).
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "ui/window.h"
#include "x11/connection.h"
#include "x11/paint.h"
#include "x11/wakeup.h"
#include "x11/xft.h"

// After the project headers: Xlib defines macros such as Status.
#include <X11/Xatom.h>
#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

namespace ui {

// Other threads write requests into this struct and signal wake; the window's thread takes them in
// Run, which then handles X events, runs a due tick and waits for the next event, request or tick.
// Create opens the connection, lets the Content choose its box and makes the window and its
// pixmap. Painting draws into the pixmap and copies it over, so an Expose or a refresh repaints
// the whole picture. Code that uses Xft holds the mutex from XftMutex, and close, run by the
// destructor, releases what Create managed to make.
struct Window::Impl {
  Setup setup;
  std::shared_ptr<Content> content;
  base::Context closed;
  std::atomic<bool> ready{false};
  x11::Wakeup wake;

  std::mutex mu;  // guards the requests below
  int visible = -1;  // -1: no request; 0: hide; 1: show
  bool refresh = false;
  bool quit = false;

  std::jthread thread;

  // Without an opened wakeup there is no thread to ask, so the request is dropped. The change is
  // stored before the signal, so the woken thread finds it. Requests overwrite each other: Show
  // and then Hide before the thread looks leaves visible at 0, and only the hide happens.
  template <class F>
  void Post(F&& change) {
    if (!wake.Opened()) return;
    {
      std::lock_guard lock(mu);
      change();
    }
    wake.Signal();
  }
};

namespace {

// Fontconfig counts weights on a scale of its own, so ours are sorted into three steps: 650 gives
// demibold, 500 regular.
int fcWeight(int weight) {
  if (weight >= 700) return FC_WEIGHT_BOLD;
  if (weight >= 600) return FC_WEIGHT_DEMIBOLD;
  return FC_WEIGHT_REGULAR;
}

// The RandR primary monitor, else the monitor at 0,0, else the whole screen.
Monitor primaryMonitor(Display* dpy, ::Window root) {
  const int screen = DefaultScreen(dpy);
  const Monitor whole{0, 0, DisplayWidth(dpy, screen), DisplayHeight(dpy, screen), true};
  int eventBase, errorBase;
  if (!XRRQueryExtension(dpy, &eventBase, &errorBase)) return whole;
  int n = 0;
  // True asks for active monitors only. The list is Xlib's memory, so it is copied out and freed
  // before the choice; an empty list makes PickMonitor return whole.
  XRRMonitorInfo* mons = XRRGetMonitors(dpy, root, True, &n);
  if (!mons) return whole;
  std::vector<Monitor> list;
  for (int i = 0; i < n; i++) list.push_back({mons[i].x, mons[i].y, mons[i].width, mons[i].height, mons[i].primary != 0});
  XRRFreeMonitors(mons);
  return PickMonitor(list, whole);
}

// The window's thread's own objects; only that thread uses them.
class X11Window final : public Host, public Canvas {
 public:
  explicit X11Window(Window::Impl& w) : w_(w), content_(*w.content) {}
  ~X11Window() override { close(); }

  bool Create();
  void Run();

  // Host
  void Refresh() override { refreshPending_ = true; }
  // A flag suffices, as Host is used on the window's thread. Run tests it after callbacks, so the
  // window does not vanish beneath the one that asked.
  void Close() override { closing_ = true; }
  void Publish(std::string_view property, std::string_view value) override;

  // Canvas
  int Width(const Font& f, std::string_view text) override;
  FontMetrics Metrics(const Font& f) override;
  void Fill(const Box& b, Colour c) override;
  void FillRound(const Box& b, int diameter, Colour c) override;
  void FillEllipse(const Box& b, Colour c) override;
  void Text(const Font& f, Colour c, std::string_view text, int x, int baseline, const Box& clip) override;

 private:
  void close();
  void handle(XEvent& ev);
  void place();
  void paint();
  void pointer(int x, int y);
  void showHand(bool hand);
  bool makeSurface();
  void freeSurface();
  XftFont* font(const Font& f);
  XftColor* ink(Colour c);
  unsigned long pixel(Colour c);
  Box centred(const Box& b) const;
  void log(const std::string& what) { base::Logf("%s: %s", w_.setup.logName.c_str(), what.c_str()); }

  Window::Impl& w_;
  Content& content_;
  std::unique_ptr<x11::Connection> conn_;
  Display* dpy_ = nullptr;
  int screen_ = 0;
  ::Window root_ = 0, win_ = 0;
  Pixmap pixmap_ = 0;
  GC gc_ = nullptr;
  XftDraw* draw_ = nullptr;
  std::vector<std::pair<Font, XftFont*>> fonts_;
  std::vector<std::pair<Colour, XftColor>> inks_;
  std::vector<std::pair<Colour, unsigned long>> pixels_;
  // std::less<> lets Publish look up a string_view without building a string.
  std::map<std::string, Atom, std::less<>> atoms_;
  Cursor hand_ = 0;
  Atom wmDelete_ = 0, utf8_ = 0;
  double scale_ = 1;
  Monitor monitor_;
  Box box_;  // the client area on the screen
  // mapped_ is what this side last asked for, not what the server reports. destroyed_ keeps close
  // from destroying a window that is already gone.
  bool mapped_ = false, handShown_ = false, destroyed_ = false;
  bool refreshPending_ = false, closing_ = false;
  bool failed_ = false;  // a font could not be opened
};

// On a 1920x1080 monitor at x 1920, a 400x300 box gets left 1920 + 760 = 2680 and top 390. A Bar's
// box passes through as the Content gave it.
Box X11Window::centred(const Box& b) const {
  if (w_.setup.kind != Kind::Dialog) return b;
  const int w = b.Width(), h = b.Height();
  const int left = monitor_.x + (monitor_.width - w) / 2, top = monitor_.y + (monitor_.height - h) / 2;
  return {left, top, left + w, top + h};
}

bool X11Window::Create() {
  // Held for the whole of Create, while Place may call Width and Metrics, which lock it again:
  // this has to be a mutex that one thread can take more than once. place and paint depend on that
  // too.
  std::lock_guard xft(x11::XftMutex());
  const Setup& s = w_.setup;
  conn_ = x11::Connection::Open(s.display);
  if (!conn_) {
    const char* env = std::getenv("DISPLAY");
    const std::string name = !s.display.empty() ? s.display : (env ? env : "");
    log("XOpenDisplay: can't open display " + base::Quote(name));
    return false;
  }
  dpy_ = conn_->Get();
  x11::FreeXftFontsWhenClosed(dpy_);
  screen_ = DefaultScreen(dpy_);
  root_ = RootWindow(dpy_, screen_);
  scale_ = ScaleFromDPI(x11::XftDPI(dpy_));
  monitor_ = primaryMonitor(dpy_, root_);
  // Set before Place, the first call into the Content. The connection, scale and monitor have to
  // be ready by then as well, since Place may measure text.
  content_.host = this;
  box_ = centred(content_.Place(*this, scale_, monitor_));
  // Measuring in Place opens fonts, so a missing font shows up here, before a window is made. The
  // destructor releases what exists so far.
  if (failed_) return false;
  // X refuses a window or pixmap with a zero side, so an empty box still gets one pixel.
  const unsigned w = static_cast<unsigned>(std::max(1, box_.Width()));
  const unsigned h = static_cast<unsigned>(std::max(1, box_.Height()));

  XSetWindowAttributes a{};
  a.background_pixel = pixel(s.background);
  a.event_mask = ExposureMask | PointerMotionMask | ButtonPressMask | ButtonReleaseMask | EnterWindowMask |
                 LeaveWindowMask | StructureNotifyMask | KeyPressMask;
  unsigned long mask = CWBackPixel | CWEventMask;
  if (s.kind == Kind::Bar) {
    // The window manager leaves such a window alone: no frame, no placement, no focus.
    a.override_redirect = True;
    mask |= CWOverrideRedirect;
  }
  win_ = XCreateWindow(dpy_, root_, box_.left, box_.top, w, h, 0, CopyFromParent, InputOutput, CopyFromParent, mask,
                       &a);
  if (!win_) {
    log("XCreateWindow failed");
    return false;
  }
  XStoreName(dpy_, win_, s.title.c_str());
  // Publish uses utf8_ as the property's type and does nothing without win_, so both must be set
  // before the title is published.
  utf8_ = XInternAtom(dpy_, "UTF8_STRING", False);
  Publish("_NET_WM_NAME", s.title);
  XClassHint cls{const_cast<char*>(s.instance.c_str()), const_cast<char*>(s.className.c_str())};
  XSetClassHint(dpy_, win_, &cls);
  XWMHints hints{};
  hints.flags = InputHint;
  // Tells the window manager not to give a Bar the keyboard.
  hints.input = s.kind == Kind::Bar ? False : True;
  XSetWMHints(dpy_, win_, &hints);
  std::vector<Atom> types;
  if (s.kind == Kind::Bar) types.push_back(XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE_NOTIFICATION", False));
  if (s.kind == Kind::Dialog && s.above) types.push_back(XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE_DIALOG", False));
  // Items of format 32 are handed to Xlib as an array of longs, which Atom matches, even where a
  // long has 64 bits.
  if (!types.empty())
    XChangeProperty(dpy_, win_, XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(types.data()), static_cast<int>(types.size()));
  if (s.kind == Kind::Dialog) {
    // Written before the window is mapped, when the window manager reads it; on a mapped window
    // the state is changed by a message to the root window instead.
    if (s.above) {
      Atom above = XInternAtom(dpy_, "_NET_WM_STATE_ABOVE", False);
      XChangeProperty(dpy_, win_, XInternAtom(dpy_, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&above), 1);
    }
    // Fixed size, no resizing or maximising; centred on the primary monitor.
    XSizeHints size{};
    size.flags = PPosition | PMinSize | PMaxSize;
    size.x = box_.left;
    size.y = box_.top;
    size.min_width = size.max_width = box_.Width();
    size.min_height = size.max_height = box_.Height();
    XSetWMNormalHints(dpy_, win_, &size);
    // With this protocol the title bar's close arrives as a ClientMessage that the Content can
    // answer; without it the window manager may cut the connection. A Bar keeps wmDelete_ at 0.
    wmDelete_ = XInternAtom(dpy_, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(dpy_, win_, &wmDelete_, 1);
  }
  if (s.kind == Kind::Bar && !s.x11CaptureWarning.empty()) {
    static std::once_flag once;
    std::call_once(once, [&] { base::Log(s.x11CaptureWarning); });
  }
  // Made before mapping, so the first Expose has something to draw on.
  if (!makeSurface()) return false;
  hand_ = XCreateFontCursor(dpy_, XC_hand2);
  if (s.kind == Kind::Dialog) {
    XMapRaised(dpy_, win_);
    mapped_ = true;
  }
  // Waits until the server has worked through the requests above, so a connection lost on the way
  // is noticed before Ready turns true.
  XSync(dpy_, False);
  if (conn_->Lost()) {
    log("the X connection was lost");
    return false;
  }
  return true;
}

// The pixmap has the size of box_, so a resize needs freeSurface and then this. The graphics
// context is kept, as it fits any drawable of the same screen and depth. On failure draw_ stays
// null and paint does nothing.
bool X11Window::makeSurface() {
  const unsigned w = static_cast<unsigned>(std::max(1, box_.Width()));
  const unsigned h = static_cast<unsigned>(std::max(1, box_.Height()));
  pixmap_ = XCreatePixmap(dpy_, win_, w, h, static_cast<unsigned>(DefaultDepth(dpy_, screen_)));
  if (!gc_) gc_ = XCreateGC(dpy_, pixmap_, 0, nullptr);
  draw_ = XftDrawCreate(dpy_, pixmap_, DefaultVisual(dpy_, screen_), DefaultColormap(dpy_, screen_));
  if (!draw_) {
    log("XftDrawCreate failed");
    return false;
  }
  return true;
}

void X11Window::freeSurface() {
  // The Xft drawing refers to the pixmap, so it goes first. Both are cleared, so a second call
  // does nothing.
  if (draw_) XftDrawDestroy(draw_);
  if (pixmap_) XFreePixmap(dpy_, pixmap_);
  draw_ = nullptr;
  pixmap_ = 0;
}

// Also cleans up after a Create that stopped halfway, hence the tests. The connection goes last,
// because the calls above it need dpy_.
void X11Window::close() {
  std::lock_guard xft(x11::XftMutex());
  if (!conn_) return;
  // After a lost connection Xlib drops these requests but still frees the client-side memory.
  freeSurface();
  for (auto& [c, xc] : inks_) XftColorFree(dpy_, DefaultVisual(dpy_, screen_), DefaultColormap(dpy_, screen_), &xc);
  for (auto& [f, xf] : fonts_) XftFontClose(dpy_, xf);
  if (gc_) XFreeGC(dpy_, gc_);
  if (hand_) XFreeCursor(dpy_, hand_);
  if (win_ && !destroyed_) XDestroyWindow(dpy_, win_);
  if (!conn_->Lost()) XSync(dpy_, False);
  dpy_ = nullptr;
  conn_.reset();
}

// Asks for kFontFace and then sans-serif in one pattern. The size is in pixels because
// Font::height is already scaled; points would apply the dpi twice. A failure is logged once and
// not cached: Width then gives 0, Metrics the nominal height, and Text draws nothing.
XftFont* X11Window::font(const Font& f) {
  for (auto& [k, v] : fonts_)
    if (k == f) return v;
  const std::string face(kFontFace);
  XftFont* xf = XftFontOpen(dpy_, screen_, XFT_FAMILY, XftTypeString, face.c_str(), XFT_FAMILY, XftTypeString,
                            "sans-serif", XFT_PIXEL_SIZE, XftTypeDouble, static_cast<double>(f.height), XFT_WEIGHT,
                            XftTypeInteger, fcWeight(f.weight), XFT_ANTIALIAS, XftTypeBool, FcTrue, nullptr);
  if (!xf) {
    if (!failed_) log("XftFontOpen: no usable font");
    failed_ = true;
    return nullptr;
  }
  fonts_.emplace_back(f, xf);
  return xf;
}

// The pointer leads into inks_ and holds only until another colour is added, so use it at once.
XftColor* X11Window::ink(Colour c) {
  for (auto& [k, v] : inks_)
    if (k == c) return &v;
  // Times 257 spreads 8 bits over 16: 0xFF becomes 0xFFFF and 0x80 becomes 0x8080.
  XRenderColor rc{static_cast<unsigned short>(c.r * 257), static_cast<unsigned short>(c.g * 257),
                  static_cast<unsigned short>(c.b * 257), 0xffff};
  XftColor xc{};
  if (!XftColorAllocValue(dpy_, DefaultVisual(dpy_, screen_), DefaultColormap(dpy_, screen_), &rc, &xc)) return nullptr;
  inks_.emplace_back(c, xc);
  return &inks_.back().second;
}

// Core X drawing wants a pixel number where Xft wants an XftColor, hence a second cache. A colour
// that cannot be allocated is drawn black, and that answer is cached too.
unsigned long X11Window::pixel(Colour c) {
  for (auto& [k, v] : pixels_)
    if (k == c) return v;
  XColor xc{};
  xc.red = static_cast<unsigned short>(c.r * 257);
  xc.green = static_cast<unsigned short>(c.g * 257);
  xc.blue = static_cast<unsigned short>(c.b * 257);
  xc.flags = DoRed | DoGreen | DoBlue;
  const unsigned long p =
      XAllocColor(dpy_, DefaultColormap(dpy_, screen_), &xc) ? xc.pixel : BlackPixel(dpy_, screen_);
  pixels_.emplace_back(c, p);
  return p;
}

int X11Window::Width(const Font& f, std::string_view text) {
  std::lock_guard xft(x11::XftMutex());
  XftFont* xf = font(f);
  if (!xf) return 0;
  XGlyphInfo gi{};
  XftTextExtentsUtf8(dpy_, xf, reinterpret_cast<const FcChar8*>(text.data()), static_cast<int>(text.size()), &gi);
  // The advance, not the inked width, so trailing blanks count.
  return gi.xOff;
}

FontMetrics X11Window::Metrics(const Font& f) {
  std::lock_guard xft(x11::XftMutex());
  XftFont* xf = font(f);
  if (!xf) return {f.height, 0};
  return {xf->ascent, xf->descent};
}

void X11Window::Fill(const Box& b, Colour c) {
  // A negative width cast to unsigned would become huge: -1 turns into 4294967295.
  if (b.Width() <= 0 || b.Height() <= 0) return;
  XSetForeground(dpy_, gc_, pixel(c));
  XFillRectangle(dpy_, pixmap_, gc_, b.left, b.top, static_cast<unsigned>(b.Width()), static_cast<unsigned>(b.Height()));
}

void X11Window::FillRound(const Box& b, int diameter, Colour c) {
  XSetForeground(dpy_, gc_, pixel(c));
  x11::FillRoundRect(dpy_, pixmap_, gc_, b.left, b.top, b.right, b.bottom, diameter);
}

void X11Window::FillEllipse(const Box& b, Colour c) {
  if (b.Width() <= 0 || b.Height() <= 0) return;
  XSetForeground(dpy_, gc_, pixel(c));
  // Arc angles are in 64ths of a degree, so 360 * 64 = 23040 is the full ellipse.
  XFillArc(dpy_, pixmap_, gc_, b.left, b.top, static_cast<unsigned>(b.Width()), static_cast<unsigned>(b.Height()), 0,
           360 * 64);
}

void X11Window::Text(const Font& f, Colour c, std::string_view text, int x, int baseline, const Box& clip) {
  std::lock_guard xft(x11::XftMutex());
  XftFont* xf = font(f);
  XftColor* xc = ink(c);
  if (!xf || !xc || clip.Width() <= 0 || clip.Height() <= 0) return;
  XRectangle r{static_cast<short>(clip.left), static_cast<short>(clip.top), static_cast<unsigned short>(clip.Width()),
               static_cast<unsigned short>(clip.Height())};
  XftDrawSetClipRectangles(draw_, 0, 0, &r, 1);
  XftDrawStringUtf8(draw_, xc, xf, x, baseline, reinterpret_cast<const FcChar8*>(text.data()),
                    static_cast<int>(text.size()));
  // The clip stays on draw_ until it is removed, so it is taken off once the string is drawn.
  XftDrawSetClip(draw_, nullptr);
}

void X11Window::Publish(std::string_view property, std::string_view value) {
  // The Content may publish from Place while Create has not made the window yet; that value is
  // dropped.
  if (!win_) return;
  auto it = atoms_.find(property);
  // Interning an atom waits for the server's reply, so each name is looked up once.
  if (it == atoms_.end()) it = atoms_.emplace(std::string(property), XInternAtom(dpy_, std::string(property).c_str(), False)).first;
  XChangeProperty(dpy_, win_, it->second, utf8_, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(value.data()),
                  static_cast<int>(value.size()));
}

void X11Window::place() {
  std::lock_guard xft(x11::XftMutex());
  const Box old = box_;
  const Box now = content_.Place(*this, scale_, monitor_);
  // For a Dialog only the size of the Content's answer is used; the corner stays the one stored.
  box_ = w_.setup.kind == Kind::Dialog ? Box{old.left, old.top, old.left + now.Width(), old.top + now.Height()} : now;
  if (box_ == old) return;
  if (box_.Width() != old.Width() || box_.Height() != old.Height()) {
    XMoveResizeWindow(dpy_, win_, box_.left, box_.top, static_cast<unsigned>(std::max(1, box_.Width())),
                      static_cast<unsigned>(std::max(1, box_.Height())));
    // A pixmap cannot change size, so it is replaced, and the new one has undefined contents until
    // paint runs. Run paints right after place, or Expose does once a hidden window is shown.
    freeSurface();
    makeSurface();
  } else {
    XMoveWindow(dpy_, win_, box_.left, box_.top);
  }
}

void X11Window::paint() {
  if (!draw_) return;
  std::lock_guard xft(x11::XftMutex());
  content_.Paint(*this);
  XCopyArea(dpy_, pixmap_, win_, gc_, 0, 0, static_cast<unsigned>(box_.Width()), static_cast<unsigned>(box_.Height()),
            0, 0);
  // Sends the buffered requests now, so the picture does not wait for later X traffic.
  XFlush(dpy_);
}

void X11Window::pointer(int x, int y) { showHand(content_.Pointer(x, y)); }

void X11Window::showHand(bool hand) {
  // Motion events come in streams; only a change of cursor is worth a request.
  if (hand == handShown_) return;
  handShown_ = hand;
  if (hand) {
    XDefineCursor(dpy_, win_, hand_);
  } else {
    XUndefineCursor(dpy_, win_);
  }
}

Key keyOf(XKeyEvent& e) {
  // Index 0 is the key without modifiers, so Shift+Y still reads as XK_y; Shift matters only for
  // Tab and comes from the event's state.
  const KeySym k = XLookupKeysym(&e, 0);
  switch (k) {
    case XK_Return:
    case XK_KP_Enter:
      return Key::Enter;
    case XK_Escape:
      return Key::Escape;
    case XK_Tab:
      return (e.state & ShiftMask) ? Key::BackTab : Key::Tab;
    case XK_ISO_Left_Tab:
      return Key::BackTab;
    case XK_Left:
      return Key::Left;
    case XK_Right:
      return Key::Right;
    case XK_space:
      return Key::Space;
    case XK_y:
      return Key::Yes;
    case XK_n:
      return Key::No;
    default:
      return Key::Other;
  }
}

void X11Window::handle(XEvent& ev) {
  switch (ev.type) {
    case Expose:
      // Exposed areas come as a series counting down to 0. The whole pixmap is copied anyway, so
      // one paint at the end does.
      if (ev.xexpose.count == 0) paint();
      break;
    case MapNotify:
      // Take the keyboard where asked (no window manager here gives it the focus).
      if (w_.setup.focus && ev.xmap.window == win_) XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
      break;
    case EnterNotify:
      // The pointer can come in and stop without a motion event, so entering counts as a move.
      pointer(ev.xcrossing.x, ev.xcrossing.y);
      break;
    case MotionNotify:
      pointer(ev.xmotion.x, ev.xmotion.y);
      break;
    case LeaveNotify:
      content_.Leave();
      showHand(false);
      break;
    case ButtonPress:
      // The wheel also arrives as button events, so anything but the left button is ignored.
      if (ev.xbutton.button == Button1) content_.Press(ev.xbutton.x, ev.xbutton.y);
      break;
    case ButtonRelease:
      if (ev.xbutton.button == Button1) content_.Release(ev.xbutton.x, ev.xbutton.y);
      break;
    case KeyPress:
      content_.KeyPressed(keyOf(ev.xkey));
      break;
    case ClientMessage:
      if (wmDelete_ && static_cast<Atom>(ev.xclient.data.l[0]) == wmDelete_) content_.CloseAsked(*this);
      break;
    case DestroyNotify:
      // Destroyed from outside (a tool, the window manager): closed as well.
      if (ev.xdestroywindow.window == win_) {
        destroyed_ = true;
        closing_ = true;
      }
      break;
    default:
      break;
  }
}

void X11Window::Run() {
  for (;;) {
    int visible;
    bool refresh, quit;
    {
      std::lock_guard lock(w_.mu);
      // Takes each request exactly once, leaving -1 and false for the next. quit is never reset,
      // so a close asked for while Create was still at work is found on the first pass.
      visible = std::exchange(w_.visible, -1);
      refresh = std::exchange(w_.refresh, false) || std::exchange(refreshPending_, false);
      quit = w_.quit;
    }
    if (quit || closing_) return;
    if (visible == 1 && !mapped_) {
      mapped_ = true;
      XMapRaised(dpy_, win_);  // Expose paints it
    } else if (visible == 1) {
      XRaiseWindow(dpy_, win_);
    } else if (visible == 0 && mapped_) {
      mapped_ = false;
      XUnmapWindow(dpy_, win_);
      // An unmapped window may get no LeaveNotify, so hover state and hand cursor are dropped
      // here.
      content_.Leave();
      showHand(false);
    }
    if (refresh) {
      // A hidden window is placed as well, so it is right when shown; its painting waits for the
      // Expose.
      place();
      if (mapped_) paint();
    }
    // XPending also flushes the output. closing_ is tested before each event, so none is handled
    // after the Content asked to close.
    while (!conn_->Lost() && !closing_ && XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      handle(ev);
    }
    if (conn_->Lost()) {
      log("the X connection was lost");
      return;
    }
    const auto now = Content::Clock::now();
    if (content_.NextTick() <= now) content_.Tick(now);
    if (closing_) return;
    // A callback asked for a refresh and nothing would wake the thread for it, so the loop starts
    // over instead of waiting.
    if (refreshPending_) continue;
    {
      std::lock_guard lock(w_.mu);
      // Other threads may have left a request while events were handled; it is taken before any
      // wait.
      if (w_.quit || w_.refresh || w_.visible >= 0) continue;
    }
    int timeout = -1;
    if (const auto next = content_.NextTick(); next != Content::Clock::time_point::max()) {
      // Rounded up, or a tick 0.4 ms away would give 0 and spin until due. An overdue tick gives
      // 0; one five minutes away gives 60000, after which the loop finds nothing due and waits
      // again.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - Content::Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
    }
    if (!w_.wake.Wait(dpy_, timeout)) return;
  }
}

}  // namespace

Window::Window(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<Window> Window::Open(Setup setup, std::shared_ptr<Content> content) {
  auto impl = std::make_unique<Impl>();
  impl->setup = std::move(setup);
  impl->content = std::move(content);
  Impl* p = impl.get();
  std::unique_ptr<Window> w(new Window(std::move(impl)));
  // Needed before the thread starts, as it is the only way to reach it. On failure the Window
  // comes back without a thread and already closed, and its destructor has nothing to join.
  if (auto opened = p->wake.Open(); !opened) {
    base::Logf("%s: %s", p->setup.logName.c_str(), opened.error().Message().c_str());
    p->closed.Cancel();
    return w;
  }
  std::promise<bool> ready;
  auto done = ready.get_future();
  p->thread = std::jthread([p, ready = std::move(ready)]() mutable {
    {
      // Scoped so that the connection is closed before the last Cancel; after a successful Create,
      // whoever waits on Closed finds the X side released.
      X11Window x(*p);
      const bool ok = x.Create();
      p->ready = ok;
      if (!ok) p->closed.Cancel();  // before Open returns
      ready.set_value(ok);
      if (ok) x.Run();
    }
    p->closed.Cancel();
  });
  // Giving up the wait does not stop the thread: Ready can still turn true later.
  if (done.wait_for(std::chrono::seconds(3)) != std::future_status::ready)
    base::Logf("%s: the window is slow to appear", p->setup.logName.c_str());
  return w;
}

// Not for the window's own thread, which cannot join itself; a Content callback ends the window
// through Host::Close.
Window::~Window() {
  Close();
  if (impl_->thread.joinable()) impl_->thread.join();
}

bool Window::Ready() const { return impl_->ready.load(); }
base::Context Window::Closed() const { return impl_->closed; }
void Window::Show() {
  impl_->Post([this] { impl_->visible = 1; });
}
void Window::Hide() {
  impl_->Post([this] { impl_->visible = 0; });
}
void Window::Refresh() {
  impl_->Post([this] { impl_->refresh = true; });
}
void Window::Close() {
  impl_->Post([this] { impl_->quit = true; });
}

}  // namespace ui
