// The banner as an X11 window: override-redirect (no window manager frame, never given the
// focus), at the top centre of the primary monitor, drawn with Xft for anti-aliased text.
//
// The window lives on a thread of its own with its own X connection. Other threads never touch
// X: they leave requests in a small mailbox (the latest show/hide wins, repaints merge) and wake
// the thread (x11::Wakeup).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "banner/banner.h"
#include "banner/layout.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/worker.h"
#include "base/text.h"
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

namespace banner {

namespace {

constexpr std::string_view kX11CaptureWarning =
    "banner: X11 can't hide the banner from capture; viewers will see it too";

// The property that holds the whole label shown (UTF-8), for tools and tests that look at the
// window from outside.
constexpr const char* kLabelProperty = "_KESTRELVANE_BANNER_LABEL";

// Guards the capture warning for the whole process, so a second Start does not log it again.
std::once_flag g_warnOnce;

// What other threads share with the window thread.
struct State {
  std::atomic<std::shared_ptr<const std::string>> label;
  std::atomic<std::shared_ptr<const std::function<void()>>> action;
  // Runs the Disconnect action off the window's thread; a click while one runs is dropped.
  mutable base::Worker actions{1};

  std::mutex mu;
  // Only the newest request is kept: a Show followed by a Hide before the thread wakes leaves 0,
  // and a hidden window is then never mapped.
  int visible = -1;  // -1: no request; 0: hide; 1: show
  bool repaint = false;
  bool quit = false;
  x11::Wakeup wake;

  // Makes the change under mu and signals after releasing it, so the woken thread need not wait
  // for the lock. The change has run by the time Post returns, which is why callers may capture by
  // reference.
  template <class F>
  void Post(F&& change) {
    {
      std::lock_guard lock(mu);
      change();
    }
    wake.Signal();
  }
};

void runAction(const State& st) {
  auto action = st.action.load();
  if (!action || !*action) return;
  st.actions.Post([action] { (*action)(); });
}


// The RandR primary monitor, else the monitor at 0,0, else the whole screen.
Monitor primaryMonitor(Display* dpy, Window root) {
  const int screen = DefaultScreen(dpy);
  const Monitor whole{0, 0, DisplayWidth(dpy, screen), DisplayHeight(dpy, screen), true};
  int eventBase, errorBase;
  // A server without RandR, or one that returns no monitor list, gives the whole screen.
  if (!XRRQueryExtension(dpy, &eventBase, &errorBase)) return whole;
  int n = 0;
  XRRMonitorInfo* mons = XRRGetMonitors(dpy, root, True, &n);
  if (!mons) return whole;
  std::vector<Monitor> list;
  for (int i = 0; i < n; i++) list.push_back({mons[i].x, mons[i].y, mons[i].width, mons[i].height, mons[i].primary != 0});
  XRRFreeMonitors(mons);
  return PickMonitor(list, whole);
}

// The window thread's own objects; only that thread uses them.
class BannerWindow {
 public:
  BannerWindow(std::shared_ptr<State> st) : st_(std::move(st)) {}
  // The object is a local of the thread's function, so this cleanup runs on the window thread,
  // after a failed Create as well.
  ~BannerWindow() { close(); }

  // Makes the window (unmapped). Logs and returns false on failure.
  bool Create(const std::string& displayName);
  void Run();

 private:
  void close();
  void handle(XEvent& ev);
  void setHover(bool hover);
  void paint();
  void publishLabel(const std::string& text);
  XftColor* xftColour(int i) { return &xftColours_[i]; }
  unsigned long pixel(Colour c);

  std::shared_ptr<State> st_;
  std::unique_ptr<x11::Connection> conn_;
  Display* dpy_ = nullptr;
  int screen_ = 0;
  Window win_ = 0;
  Pixmap pixmap_ = 0;
  GC gc_ = nullptr;
  XftDraw* draw_ = nullptr;
  XftFont* font_ = nullptr;
  XftColor xftColours_[2]{};  // text, button text
  // Tells which entries of xftColours_ were allocated, so close frees no others when Create
  // stopped halfway.
  bool xftColoursMade_[2]{};
  unsigned long bg_ = 0, dot_ = 0, button_ = 0, buttonHover_ = 0;
  Cursor hand_ = 0;
  Atom labelAtom_ = 0, utf8_ = 0;
  Layout layout_;
  bool mapped_ = false;
  bool hover_ = false;
  std::string shownLabel_;
  bool labelPublished_ = false;
};

bool BannerWindow::Create(const std::string& displayName) {
  // Held for the whole setup. paint and close take the same mutex themselves and are not called
  // from here.
  std::lock_guard xft(x11::XftMutex());
  // A lost X server ends this thread instead of the whole process.
  conn_ = x11::Connection::Open(displayName);
  if (!conn_) {
    const char* env = std::getenv("DISPLAY");
    std::string name = !displayName.empty() ? displayName : (env ? env : "");
    base::Logf("banner: XOpenDisplay: can't open display %s", base::Quote(name).c_str());
    return false;
  }
  dpy_ = conn_->Get();
  x11::FreeXftFontsWhenClosed(dpy_);

  screen_ = DefaultScreen(dpy_);
  Window root = RootWindow(dpy_, screen_);
  const double scale = ScaleFromDPI(x11::XftDPI(dpy_));
  const Monitor mon = primaryMonitor(dpy_, root);
  // Computed once: the window, the pixmap and the font take their sizes from it, and it is not
  // worked out again while the window exists.
  layout_ = ComputeLayout(scale, mon.x, mon.y, mon.width);
  const unsigned w = static_cast<unsigned>(layout_.window.Width());
  const unsigned h = static_cast<unsigned>(layout_.window.Height());

  bg_ = pixel(kBackground);
  dot_ = pixel(kDot);
  button_ = pixel(kButton);
  buttonHover_ = pixel(kButtonHover);

  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = bg_;
  // Selecting ButtonPress, which handle otherwise ignores, gives this window the automatic pointer
  // grab on a press, so the release is reported here even if the pointer has left by then.
  a.event_mask = ExposureMask | PointerMotionMask | ButtonPressMask | ButtonReleaseMask | EnterWindowMask |
                 LeaveWindowMask;
  win_ = XCreateWindow(dpy_, root, layout_.window.left, layout_.window.top, w, h, 0, CopyFromParent, InputOutput,
                       CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
  if (!win_) {
    base::Log("banner: XCreateWindow failed");
    return false;
  }

  // Names for tools, and the hint that this window never wants keyboard input.
  std::string title(kWindowTitle);
  XStoreName(dpy_, win_, title.c_str());
  utf8_ = XInternAtom(dpy_, "UTF8_STRING", False);
  XChangeProperty(dpy_, win_, XInternAtom(dpy_, "_NET_WM_NAME", False), utf8_, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  XClassHint cls{const_cast<char*>("kestrelvane"), const_cast<char*>("KestrelvaneSessionBanner")};
  XSetClassHint(dpy_, win_, &cls);
  XWMHints hints{};
  hints.flags = InputHint;
  hints.input = False;
  XSetWMHints(dpy_, win_, &hints);
  // For format 32 Xlib reads an array of longs, even where a long has 64 bits. An Atom is an
  // unsigned long, so its address can be passed as it is.
  Atom type = XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE_NOTIFICATION", False);
  XChangeProperty(dpy_, win_, XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&type), 1);
  labelAtom_ = XInternAtom(dpy_, kLabelProperty, False);

  std::call_once(g_warnOnce, [] { base::Log(kX11CaptureWarning); });

  // The font: Segoe UI where installed, else the desktop's sans-serif, semibold.
  font_ = XftFontOpen(dpy_, screen_, XFT_FAMILY, XftTypeString, "Segoe UI", XFT_FAMILY, XftTypeString, "sans-serif",
                      XFT_PIXEL_SIZE, XftTypeDouble, static_cast<double>(layout_.fontHeight), XFT_WEIGHT,
                      XftTypeInteger, FC_WEIGHT_DEMIBOLD, XFT_ANTIALIAS, XftTypeBool, FcTrue, nullptr);
  if (!font_) {
    base::Log("banner: XftFontOpen: no usable font");
    return false;
  }

  // Drawing goes to this pixmap and reaches the window in one copy, so a half-drawn bar is never
  // seen. The depth must equal the window's, which comes from the root, because XCopyArea requires
  // equal depths.
  pixmap_ = XCreatePixmap(dpy_, win_, w, h, static_cast<unsigned>(DefaultDepth(dpy_, screen_)));
  gc_ = XCreateGC(dpy_, pixmap_, 0, nullptr);
  draw_ = XftDrawCreate(dpy_, pixmap_, DefaultVisual(dpy_, screen_), DefaultColormap(dpy_, screen_));
  if (!draw_) {
    base::Log("banner: XftDrawCreate failed");
    return false;
  }
  const Colour fg[2] = {kText, kButtonText};
  for (int i = 0; i < 2; i++) {
    // Multiplying by 257 stretches 8 bits over 16 exactly: 0 stays 0, 128 gives 32896 and 255
    // gives 65535.
    XRenderColor rc{static_cast<unsigned short>(fg[i].r * 257), static_cast<unsigned short>(fg[i].g * 257),
                    static_cast<unsigned short>(fg[i].b * 257), 0xffff};
    xftColoursMade_[i] = XftColorAllocValue(dpy_, DefaultVisual(dpy_, screen_), DefaultColormap(dpy_, screen_),
                                            &rc, &xftColours_[i]);
    if (!xftColoursMade_[i]) {
      base::Log("banner: XftColorAllocValue failed");
      return false;
    }
  }
  hand_ = XCreateFontCursor(dpy_, XC_hand2);

  // Xlib merely buffers most requests. This round trip makes the server work through them, so a
  // connection that broke during the setup is noticed before success is reported.
  XSync(dpy_, False);
  if (conn_->Lost()) {
    base::Log("banner: the X connection was lost");
    return false;
  }
  return true;
}

unsigned long BannerWindow::pixel(Colour c) {
  XColor xc{};
  xc.red = static_cast<unsigned short>(c.r * 257);
  xc.green = static_cast<unsigned short>(c.g * 257);
  xc.blue = static_cast<unsigned short>(c.b * 257);
  xc.flags = DoRed | DoGreen | DoBlue;
  // When no colour cell can be had, black stands in and the banner still comes up.
  if (!XAllocColor(dpy_, DefaultColormap(dpy_, screen_), &xc)) return BlackPixel(dpy_, screen_);
  return xc.pixel;
}

// Undoes as much of Create as was done, testing each handle because Create can stop at several
// points. The Xft draw goes before the pixmap it draws on, and the connection goes last because
// the other calls need it. A second call ends at the conn_ test.
void BannerWindow::close() {
  std::lock_guard xft(x11::XftMutex());
  if (!conn_) return;
  // After a lost connection Xlib drops these requests but still frees the client-side memory.
  if (draw_) XftDrawDestroy(draw_);
  for (int i = 0; i < 2; i++)
    if (xftColoursMade_[i])
      XftColorFree(dpy_, DefaultVisual(dpy_, screen_), DefaultColormap(dpy_, screen_), &xftColours_[i]);
  if (font_) XftFontClose(dpy_, font_);
  if (gc_) XFreeGC(dpy_, gc_);
  if (pixmap_) XFreePixmap(dpy_, pixmap_);
  if (hand_) XFreeCursor(dpy_, hand_);
  if (win_) XDestroyWindow(dpy_, win_);
  dpy_ = nullptr;
  conn_.reset();
}

// Writes the full label, not the shortened one, and only when it has changed, so hover repaints
// cause no property changes for tools that watch the window. labelPublished_ makes sure the first
// call writes whatever the text is.
void BannerWindow::publishLabel(const std::string& text) {
  if (labelPublished_ && text == shownLabel_) return;
  shownLabel_ = text;
  labelPublished_ = true;
  XChangeProperty(dpy_, win_, labelAtom_, utf8_, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
}

void BannerWindow::setHover(bool hover) {
  if (hover == hover_) return;
  hover_ = hover;
  if (hover_) {
    XDefineCursor(dpy_, win_, hand_);
  } else {
    XUndefineCursor(dpy_, win_);
  }
  // Run clears mapped_ before it resets the hover on hiding, so that reset restores the cursor
  // without painting an unmapped window.
  if (mapped_) paint();
}

// Redraws the entire bar in the pixmap and copies it over. Expose events, hover changes and new
// labels all end here, so nothing has to track which part is out of date. Runs on the window
// thread with the Xft mutex held.
void BannerWindow::paint() {
  std::lock_guard xft(x11::XftMutex());
  const Layout& l = layout_;
  const int w = l.window.Width(), h = l.window.Height();

  XSetForeground(dpy_, gc_, bg_);
  XFillRectangle(dpy_, pixmap_, gc_, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));

  XSetForeground(dpy_, gc_, dot_);
  XFillArc(dpy_, pixmap_, gc_, l.dot.left, l.dot.top, static_cast<unsigned>(l.dot.Width()),
           static_cast<unsigned>(l.dot.Height()), 0, 360 * 64);

  // Uses the advance, the distance to where the next glyph would start, rather than the width of
  // the ink.
  auto measure = [this](std::string_view s) {
    XGlyphInfo gi{};
    XftTextExtentsUtf8(dpy_, font_, reinterpret_cast<const FcChar8*>(s.data()), static_cast<int>(s.size()), &gi);
    return static_cast<int>(gi.xOff);
  };
  // Centres ascent plus descent in the box and returns the baseline. With top 10, height 20,
  // ascent 12 and descent 4 that is 10 + 2 + 12 = 24.
  auto baseline = [this](const Box& b) { return b.top + (b.Height() - (font_->ascent + font_->descent)) / 2 + font_->ascent; };

  auto label = st_->label.load();
  std::string text = (label && !label->empty()) ? *label : std::string(kDefaultText);
  publishLabel(text);
  std::string shown = Ellipsize(text, l.text.Width(), measure);
  // Clipped to its rectangle as well, so a glyph's overhang never reaches the button.
  XRectangle clip{static_cast<short>(l.text.left), static_cast<short>(l.text.top),
                  static_cast<unsigned short>(std::max(0, l.text.Width())),
                  static_cast<unsigned short>(l.text.Height())};
  XftDrawSetClipRectangles(draw_, 0, 0, &clip, 1);
  XftDrawStringUtf8(draw_, xftColour(0), font_, l.text.left, baseline(l.text),
                    reinterpret_cast<const FcChar8*>(shown.data()), static_cast<int>(shown.size()));
  XftDrawSetClip(draw_, nullptr);

  XSetForeground(dpy_, gc_, hover_ ? buttonHover_ : button_);
  x11::FillRoundRect(dpy_, pixmap_, gc_, l.button.left, l.button.top, l.button.right, l.button.bottom, l.corner);
  const int tw = measure(kDisconnectText);
  XRectangle buttonClip{static_cast<short>(l.button.left), static_cast<short>(l.button.top),
                        static_cast<unsigned short>(std::max(0, l.button.Width())),
                        static_cast<unsigned short>(std::max(0, l.button.Height()))};
  XftDrawSetClipRectangles(draw_, 0, 0, &buttonClip, 1);
  // A caption 60 wide in a button 100 wide that starts at 300 is drawn from 320.
  XftDrawStringUtf8(draw_, xftColour(1), font_, l.button.left + (l.button.Width() - tw) / 2, baseline(l.button),
                    reinterpret_cast<const FcChar8*>(kDisconnectText.data()), static_cast<int>(kDisconnectText.size()));
  XftDrawSetClip(draw_, nullptr);

  XCopyArea(dpy_, pixmap_, win_, gc_, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), 0, 0);
}

void BannerWindow::handle(XEvent& ev) {
  switch (ev.type) {
    case Expose:
      // count says how many Expose events still follow. As paint redraws everything, only the last
      // one needs it.
      if (ev.xexpose.count == 0) paint();
      break;
    // The window can appear under a resting pointer, with no motion to report, so entering checks
    // the button as well.
    case EnterNotify:
      setHover(layout_.button.Contains(ev.xcrossing.x, ev.xcrossing.y));
      break;
    case LeaveNotify:
      setHover(false);
      break;
    case MotionNotify:
      setHover(layout_.button.Contains(ev.xmotion.x, ev.xmotion.y));
      break;
    case ButtonRelease:
      if (ev.xbutton.button == Button1 && layout_.button.Contains(ev.xbutton.x, ev.xbutton.y)) runAction(*st_);
      break;
    // This also swallows the NoExpose events that XCopyArea causes, since the GC keeps its default
    // graphics_exposures.
    default:
      break;
  }
}

// Each pass takes the mailbox, applies it, drains the X events and then waits. It returns on quit,
// on a lost connection or when the wait fails; the thread then ends, and later requests stay in
// the mailbox unread.
void BannerWindow::Run() {
  for (;;) {
    int visible;
    bool repaint, quit;
    {
      std::lock_guard lock(st_->mu);
      // Taking a request also resets it, so one posted during this pass is kept for the next. quit
      // is only copied and stays set.
      visible = std::exchange(st_->visible, -1);
      repaint = std::exchange(st_->repaint, false);
      quit = st_->quit;
    }
    if (quit) return;
    if (visible == 1 && !mapped_) {
      mapped_ = true;
      XMapRaised(dpy_, win_);  // Expose paints it
    } else if (visible == 1) {
      XRaiseWindow(dpy_, win_);
    } else if (visible == 0 && mapped_) {
      mapped_ = false;
      XUnmapWindow(dpy_, win_);
      setHover(false);
    }
    // Comes after the show or hide request, so mapped_ is already up to date when both arrive
    // together.
    if (repaint) {
      if (mapped_) {
        paint();
      } else {
        // Keep the label property current while hidden too.
        auto label = st_->label.load();
        publishLabel((label && !label->empty()) ? *label : std::string(kDefaultText));
      }
    }
    // This has to come before the wait. XPending sends the buffered requests and reads arrived
    // events into Xlib's own queue, and events already there no longer make the socket readable;
    // sleeping with some left would hold them back until something else woke the thread.
    while (!conn_->Lost() && XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      handle(ev);
    }
    if (conn_->Lost()) {
      base::Log("banner: the X connection was lost");
      return;
    }
    if (!st_->wake.Wait(ConnectionNumber(dpy_))) return;
  }
}

}  // namespace

class Banner {
 public:
  explicit Banner(std::shared_ptr<State> st) : st_(std::move(st)) {}
  // The join returns once Run has seen quit and the BannerWindow has released its X objects. If
  // Run had already ended after a lost connection, there is nothing left to wait for.
  ~Banner() {
    if (!thread_.joinable()) return;
    st_->Post([&] { st_->quit = true; });
    thread_.join();
  }

  std::shared_ptr<State> st_;
  std::thread thread_;
};

std::shared_ptr<Banner> Start(const std::string& display) {
  auto st = std::make_shared<State>();
  if (auto opened = st->wake.Open(); !opened) {
    base::Logf("banner: %s", opened.error().Message().c_str());
    base::Log(kStartFailed);
    return nullptr;
  }
  auto b = std::make_shared<Banner>(st);
  std::promise<bool> ready;
  auto done = ready.get_future();
  // The thread's own copy of st keeps State alive if Start detaches it. ready is set before Run,
  // because Run does not return while the banner is in use and Start would time out.
  b->thread_ = std::thread([st, display, ready = std::move(ready)]() mutable {
    BannerWindow w(st);
    bool ok = w.Create(display);
    ready.set_value(ok);
    if (ok) w.Run();
  });
  // get is reached only when the future is ready, so it can't block. A thread whose Create
  // succeeds too late finds quit set on Run's first pass and destroys its window without having
  // mapped it.
  if (done.wait_for(std::chrono::seconds(3)) != std::future_status::ready || !done.get()) {
    // A thread still stuck in Xlib is left to end on its own.
    st->Post([&] { st->quit = true; });
    b->thread_.detach();
    base::Log(kStartFailed);
    return nullptr;
  }
  return b;
}

void Show(Banner* b) {
  if (!b) return;
  b->st_->Post([&] { b->st_->visible = 1; });
}

void Hide(Banner* b) {
  if (!b) return;
  b->st_->Post([&] { b->st_->visible = 0; });
}

void SetText(Banner* b, std::string text) {
  if (!b) return;
  // Stored before the repaint is requested, so the pass that takes the request reads this text or
  // a newer one. Three quick calls may end in a single repaint with the last text.
  b->st_->label.store(std::make_shared<const std::string>(std::move(text)));
  b->st_->Post([&] { b->st_->repaint = true; });
}

void OnDisconnect(Banner* b, std::function<void()> action) {
  if (!b) return;
  // An empty function becomes null, which runAction treats as nothing to do.
  b->st_->action.store(action ? std::make_shared<const std::function<void()>>(std::move(action)) : nullptr);
}

}  // namespace banner
