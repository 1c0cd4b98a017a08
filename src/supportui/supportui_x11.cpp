// The quick-support window on X11: a fixed-size top-level window (the window manager's close
// button and Alt+F4 close it) drawn with Xlib and Xft on a dark background, with the layout,
// colours and texts of the Windows window, on a thread of its own with its own X connection.
// Other threads never touch X: they store the state under the lock and wake the thread
// (x11::Wakeup).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>

#include "base/errors.h"
#include "base/log.h"
#include "base/text.h"
#include "base/worker.h"
#include "supportui/layout.h"
#include "supportui/supportui.h"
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

namespace supportui {

namespace {

// Properties that hold the code and the status line shown (UTF-8), for tools and tests that
// look at the window from outside.
constexpr const char* kCodeProperty = "_KESTRELVANE_SUPPORT_CODE";
constexpr const char* kStatusProperty = "_KESTRELVANE_SUPPORT_STATUS";
constexpr const char* kStateProperty = "_KESTRELVANE_SUPPORT_STATE";

// What other threads share with the window's thread.
struct Shared {
  base::Context closed;
  // The click handler copies this pointer into its task, so replacing the action never destroys
  // one that is waiting or running.
  std::atomic<std::shared_ptr<const std::function<void()>>> onEnd;
  base::Worker actions{1};  // runs the End session action off the window's thread

  std::mutex mu;  // guards the fields below
  std::string code;
  int state = StateStarting;
  std::string status{kStartingText};
  // Requests from other threads. Run clears repaint when it takes it, so several quick updates may
  // share one paint; quit is never reset.
  bool repaint = false;
  bool quit = false;
  x11::Wakeup wake;

  // Runs change under the lock, so it must not lock mu itself. The signal comes after the lock is
  // released, so the woken thread does not run straight into it.
  template <class F>
  void Post(F&& change) {
    {
      std::lock_guard lock(mu);
      change();
    }
    wake.Signal();
  }
};

// Translates the layout's numeric weights into Fontconfig's own scale by thresholds: 650 becomes
// demibold, and 400 becomes regular.
int fcWeight(int weight) {
  if (weight >= 700) return FC_WEIGHT_BOLD;
  if (weight >= 600) return FC_WEIGHT_DEMIBOLD;
  return FC_WEIGHT_REGULAR;
}

// The window's thread's own objects; only that thread uses them.
class X11Window {
 public:
  explicit X11Window(std::shared_ptr<Shared> sh) : sh_(std::move(sh)) {}
  ~X11Window() { close(); }

  bool Create(const std::string& displayName);
  void Run();

 private:
  // These values index fonts_ and inks_, and the tables in Create must list their entries in the
  // same order. kFonts and kInks are the array sizes.
  enum FontKind { kLabel, kCode, kBody, kButtonFont, kFonts };
  enum InkKind { kInkHeading, kInkText, kInkWarning, kInkButton, kInks };

  void close();
  void handle(XEvent& ev);
  void paint();
  void publish(const char* property, Atom& atom, const std::string& value);
  unsigned long pixel(Colour c);
  int measure(XftFont* f, std::string_view s);
  void drawText(XftFont* f, InkKind ink, std::string_view s, int x, int baseline, const Box& clip);

  std::shared_ptr<Shared> sh_;
  // Null until Create opens the display. close uses it to tell whether there is anything to
  // release.
  std::unique_ptr<x11::Connection> conn_;
  Display* dpy_ = nullptr;
  int screen_ = 0;
  ::Window win_ = 0;
  Pixmap pixmap_ = 0;
  GC gc_ = nullptr;
  XftDraw* draw_ = nullptr;
  XftFont* fonts_[kFonts]{};
  XftColor inks_[kInks]{};
  // Records which colours were really allocated, so that close frees just those after a partial
  // Create.
  bool inksMade_[kInks]{};
  Cursor hand_ = 0;
  Atom wmDelete_ = 0, utf8_ = 0, codeAtom_ = 0, statusAtom_ = 0, stateAtom_ = 0;
  Layout layout_;
  bool hover_ = false;
  // Set when the window was destroyed from outside; close then must not destroy it a second time,
  // which would be an X error.
  bool destroyed_ = false;
};

// X colour components have 16 bits. Multiplying by 257 stretches the 8-bit range exactly: 0 stays
// 0 and 255 becomes 65535. If the colour can't be allocated, black is used.
unsigned long X11Window::pixel(Colour c) {
  XColor xc{};
  xc.red = static_cast<unsigned short>(c.r * 257);
  xc.green = static_cast<unsigned short>(c.g * 257);
  xc.blue = static_cast<unsigned short>(c.b * 257);
  xc.flags = DoRed | DoGreen | DoBlue;
  if (!XAllocColor(dpy_, DefaultColormap(dpy_, screen_), &xc)) return BlackPixel(dpy_, screen_);
  return xc.pixel;
}

// Builds everything in order of dependence: connection, window, fonts, pixmap, drawing context,
// colours. A false return may leave part of it made; the members start out empty, so the
// destructor's close can release whatever exists.
bool X11Window::Create(const std::string& displayName) {
  // Held for the whole set-up, so Xft work here does not overlap with other threads that take the
  // same mutex.
  std::lock_guard xft(x11::XftMutex());
  conn_ = x11::Connection::Open(displayName);
  if (!conn_) {
    const char* env = std::getenv("DISPLAY");
    std::string name = !displayName.empty() ? displayName : (env ? env : "");
    base::Logf("quick support window: can't open display %s", base::Quote(name).c_str());
    return false;
  }
  dpy_ = conn_->Get();
  x11::FreeXftFontsWhenClosed(dpy_);
  screen_ = DefaultScreen(dpy_);
  ::Window root = RootWindow(dpy_, screen_);
  layout_ = ComputeLayout(banner::ScaleFromDPI(x11::XftDPI(dpy_)));
  const unsigned w = static_cast<unsigned>(layout_.width), h = static_cast<unsigned>(layout_.height);
  // Centres the window: on a screen 1920 wide, a layout 400 wide starts at 760.
  const int left = (DisplayWidth(dpy_, screen_) - layout_.width) / 2;
  const int top = (DisplayHeight(dpy_, screen_) - layout_.height) / 2;

  XSetWindowAttributes a{};
  // The server fills exposed areas with this colour, so they look right even before paint has
  // copied the picture.
  a.background_pixel = pixel(kBackground);
  // StructureNotifyMask is what brings the DestroyNotify event that handle relies on to notice a
  // window destroyed from outside.
  a.event_mask = ExposureMask | PointerMotionMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
  win_ = XCreateWindow(dpy_, root, left, top, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                       CWBackPixel | CWEventMask, &a);
  if (!win_) {
    base::Log("quick support window: XCreateWindow failed");
    return false;
  }
  const std::string title(kTitle);
  XStoreName(dpy_, win_, title.c_str());
  utf8_ = XInternAtom(dpy_, "UTF8_STRING", False);
  // Window managers that follow the EWMH convention read the title from this property as UTF-8;
  // XStoreName sets the older one for the rest.
  XChangeProperty(dpy_, win_, XInternAtom(dpy_, "_NET_WM_NAME", False), utf8_, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  const std::string cls(kClassName);
  XClassHint hint{const_cast<char*>("kestrelvane-quick-support"), const_cast<char*>(cls.c_str())};
  XSetClassHint(dpy_, win_, &hint);
  // Fixed size, no resizing or maximising; centred on the screen.
  XSizeHints size{};
  size.flags = PPosition | PMinSize | PMaxSize;
  size.x = left;
  size.y = top;
  // Equal minimum and maximum sizes are how a client tells the window manager that its window
  // can't be resized.
  size.min_width = size.max_width = layout_.width;
  size.min_height = size.max_height = layout_.height;
  XSetWMNormalHints(dpy_, win_, &size);
  wmDelete_ = XInternAtom(dpy_, "WM_DELETE_WINDOW", False);
  // With this protocol registered, the window manager's close button sends a ClientMessage.
  // Without it, the window manager would typically cut the whole X connection.
  XSetWMProtocols(dpy_, win_, &wmDelete_, 1);
  codeAtom_ = XInternAtom(dpy_, kCodeProperty, False);
  statusAtom_ = XInternAtom(dpy_, kStatusProperty, False);
  stateAtom_ = XInternAtom(dpy_, kStateProperty, False);

  const Font wanted[kFonts] = {layout_.label, layout_.code, layout_.body, layout_.buttonFont};
  const std::string face(kFontFace);
  for (int i = 0; i < kFonts; i++) {
    // The second family is a fallback when the preferred face is not installed. The size is in
    // pixels, because the layout has already been scaled for the display.
    fonts_[i] = XftFontOpen(dpy_, screen_, XFT_FAMILY, XftTypeString, face.c_str(), XFT_FAMILY, XftTypeString,
                            "sans-serif", XFT_PIXEL_SIZE, XftTypeDouble, static_cast<double>(wanted[i].height),
                            XFT_WEIGHT, XftTypeInteger, fcWeight(wanted[i].weight), XFT_ANTIALIAS, XftTypeBool, FcTrue,
                            nullptr);
    if (!fonts_[i]) {
      base::Log("quick support window: XftFontOpen: no usable font");
      return false;
    }
  }
  // All drawing goes to this pixmap and is copied to the window in one step. XCopyArea needs both
  // to have the same depth, and the window inherits the root's default depth.
  pixmap_ = XCreatePixmap(dpy_, win_, w, h, static_cast<unsigned>(DefaultDepth(dpy_, screen_)));
  gc_ = XCreateGC(dpy_, pixmap_, 0, nullptr);
  draw_ = XftDrawCreate(dpy_, pixmap_, DefaultVisual(dpy_, screen_), DefaultColormap(dpy_, screen_));
  if (!draw_) {
    base::Log("quick support window: XftDrawCreate failed");
    return false;
  }
  // Text colours are allocated once here for Xft, while the fill colours are looked up by pixel
  // during each paint.
  const Colour inks[kInks] = {kHeadingColour, kText, kWarningColour, kButtonText};
  for (int i = 0; i < kInks; i++) {
    XRenderColor rc{static_cast<unsigned short>(inks[i].r * 257), static_cast<unsigned short>(inks[i].g * 257),
                    static_cast<unsigned short>(inks[i].b * 257), 0xffff};
    inksMade_[i] =
        XftColorAllocValue(dpy_, DefaultVisual(dpy_, screen_), DefaultColormap(dpy_, screen_), &rc, &inks_[i]);
    if (!inksMade_[i]) {
      base::Log("quick support window: XftColorAllocValue failed");
      return false;
    }
  }
  hand_ = XCreateFontCursor(dpy_, XC_hand2);
  XMapRaised(dpy_, win_);
  // Waits until the server has processed every request so far, so that a connection that broke
  // during set-up shows up in the check below.
  XSync(dpy_, False);
  if (conn_->Lost()) {
    base::Log("quick support window: the X connection was lost");
    return false;
  }
  return true;
}

// Releases in reverse order of dependence: the Xft drawing context goes before its pixmap, and
// fonts and colours go while the display is still open. After a failed Open there is no connection
// and nothing to do.
void X11Window::close() {
  std::lock_guard xft(x11::XftMutex());
  if (!conn_) return;
  if (draw_) XftDrawDestroy(draw_);
  for (int i = 0; i < kInks; i++)
    if (inksMade_[i]) XftColorFree(dpy_, DefaultVisual(dpy_, screen_), DefaultColormap(dpy_, screen_), &inks_[i]);
  for (XftFont* f : fonts_)
    if (f) XftFontClose(dpy_, f);
  if (gc_) XFreeGC(dpy_, gc_);
  if (pixmap_) XFreePixmap(dpy_, pixmap_);
  if (hand_) XFreeCursor(dpy_, hand_);
  if (win_ && !destroyed_) XDestroyWindow(dpy_, win_);
  // A round trip makes sense only on a live connection, so it is skipped once the connection is
  // lost.
  if (!conn_->Lost()) XSync(dpy_, False);
  dpy_ = nullptr;
  conn_.reset();
}

int X11Window::measure(XftFont* f, std::string_view s) {
  std::lock_guard xft(x11::XftMutex());
  XGlyphInfo gi{};
  XftTextExtentsUtf8(dpy_, f, reinterpret_cast<const FcChar8*>(s.data()), static_cast<int>(s.size()), &gi);
  // xOff is the advance, the distance to where the next character would start. It counts trailing
  // spaces, which the width of the inked area would miss.
  return gi.xOff;
}

// Draws one line with its baseline at the given height, cut off at the clip box. Negative sizes
// become zero first, since as unsigned shorts they would turn into huge ones.
void X11Window::drawText(XftFont* f, InkKind ink, std::string_view s, int x, int baseline, const Box& clip) {
  std::lock_guard xft(x11::XftMutex());
  XRectangle r{static_cast<short>(clip.left), static_cast<short>(clip.top),
               static_cast<unsigned short>(std::max(0, clip.Width())),
               static_cast<unsigned short>(std::max(0, clip.Height()))};
  XftDrawSetClipRectangles(draw_, 0, 0, &r, 1);
  XftDrawStringUtf8(draw_, &inks_[ink], f, x, baseline, reinterpret_cast<const FcChar8*>(s.data()),
                    static_cast<int>(s.size()));
  // The clip belongs to the shared drawing context, so it is removed again for the next user.
  XftDrawSetClip(draw_, nullptr);
}

void X11Window::publish(const char* property, Atom& atom, const std::string& value) {
  (void)property;
  // Replaces the whole value. An empty string leaves a property of zero length, so a reader sees
  // no code rather than the placeholder shown in the window.
  XChangeProperty(dpy_, win_, atom, utf8_, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(value.data()),
                  static_cast<int>(value.size()));
}

// Redraws the whole window from a copy of the shared state. drawText and measure take the Xft
// mutex again on this thread, so it has to allow nested locking. Callers must not hold mu, which
// is locked here and is not recursive.
void X11Window::paint() {
  std::lock_guard xft(x11::XftMutex());
  std::string code, status;
  int state;
  {
    std::lock_guard lock(sh_->mu);
    code = sh_->code;
    state = sh_->state;
    status = sh_->status;
  }
  publish(kCodeProperty, codeAtom_, code);
  publish(kStatusProperty, statusAtom_, status);
  publish(kStateProperty, stateAtom_, std::to_string(state));

  const Layout& l = layout_;
  const auto u = [](int v) { return static_cast<unsigned>(std::max(0, v)); };
  XSetForeground(dpy_, gc_, pixel(kBackground));
  XFillRectangle(dpy_, pixmap_, gc_, 0, 0, u(l.width), u(l.height));

  XftFont* label = fonts_[kLabel];
  XftFont* big = fonts_[kCode];
  XftFont* body = fonts_[kBody];
  XftFont* btn = fonts_[kButtonFont];
  // Gives the baseline that centres a line in a box. With a top of 100, a height of 40, an ascent
  // of 15 and a descent of 5, it is 100 + 10 + 15 = 125.
  const auto vcentre = [](XftFont* f, const Box& b) {
    return b.top + (b.Height() - (f->ascent + f->descent)) / 2 + f->ascent;
  };

  drawText(label, kInkHeading, kHeading, l.heading.left, l.heading.top + label->ascent, l.heading);

  XSetForeground(dpy_, gc_, pixel(kCodeBox));
  x11::FillRoundRect(dpy_, pixmap_, gc_, l.codeBox.left, l.codeBox.top, l.codeBox.right, l.codeBox.bottom, l.codeCorner);
  const std::string_view shownCode = code.empty() ? kPlaceholder : std::string_view(code);
  drawText(big, kInkText, shownCode, l.codeBox.left + (l.codeBox.Width() - measure(big, shownCode)) / 2,
           vcentre(big, l.codeBox), l.codeBox);

  const auto measureBody = [&](std::string_view s) { return measure(body, s); };
  const int lineH = body->height;
  for (const auto& [para, ink, box] : {std::tuple{kInstructions, kInkText, l.instructions},
                                       std::tuple{kWarning, kInkWarning, l.warning}}) {
    // The first baseline lies one ascent below the top and later ones follow at the font's line
    // height: top 100, ascent 15 and height 20 give 115, 135, 155. Lines beyond the box are cut by
    // the clip.
    int y = box.top + body->ascent;
    for (const auto& line : Wrap(para, box.Width(), measureBody)) {
      drawText(body, ink, line, box.left, y, box);
      y += lineH;
    }
  }

  XSetForeground(dpy_, gc_, pixel(DotColour(state)));
  // X measures angles in 64ths of a degree, so this is a full circle.
  XFillArc(dpy_, pixmap_, gc_, l.dot.left, l.dot.top, u(l.dot.Width()), u(l.dot.Height()), 0, 360 * 64);
  const std::string line = banner::Ellipsize(status, l.status.Width(), measureBody);
  drawText(body, kInkText, line, l.status.left, vcentre(body, l.status), l.status);

  XSetForeground(dpy_, gc_, pixel(ButtonColour(state, hover_)));
  x11::FillRoundRect(dpy_, pixmap_, gc_, l.button.left, l.button.top, l.button.right, l.button.bottom, l.buttonCorner);
  const std::string_view caption = ButtonText(state);
  drawText(btn, kInkButton, caption, l.button.left + (l.button.Width() - measure(btn, caption)) / 2,
           vcentre(btn, l.button), l.button);

  XCopyArea(dpy_, pixmap_, win_, gc_, 0, 0, u(l.width), u(l.height), 0, 0);
  // Xlib buffers requests; the flush sends them now rather than at some later call.
  XFlush(dpy_);
}

void X11Window::handle(XEvent& ev) {
  switch (ev.type) {
    case Expose:
      // count tells how many Expose events still follow. One paint covers the whole window, so it
      // waits for the last of them.
      if (ev.xexpose.count == 0) paint();
      break;
    case MotionNotify: {
      const bool hover = layout_.button.Contains(ev.xmotion.x, ev.xmotion.y);
      // Acts only when the pointer crosses the button's edge, so ordinary movement causes no
      // repaint.
      if (hover != hover_) {
        hover_ = hover;
        if (hover_) {
          XDefineCursor(dpy_, win_, hand_);
        } else {
          XUndefineCursor(dpy_, win_);
        }
        paint();
      }
      break;
    }
    case ButtonRelease:
      if (ev.xbutton.button == Button1 && layout_.button.Contains(ev.xbutton.x, ev.xbutton.y)) {
        int state;
        {
          std::lock_guard lock(sh_->mu);
          state = sh_->state;
        }
        if (state == StateConnected) {
          auto action = sh_->onEnd.load();
          // The task holds its own reference to the action and runs on the worker, so the window
          // keeps handling events meanwhile.
          if (action && *action) sh_->actions.Post([action] { (*action)(); });
        } else {
          std::lock_guard lock(sh_->mu);
          // No wake-up is needed here: this runs on the window's own thread, and Run checks the
          // flag again before it waits.
          sh_->quit = true;
        }
      }
      break;
    case ClientMessage:
      // Other client messages can arrive too; only the close request registered in Create ends the
      // window.
      if (static_cast<Atom>(ev.xclient.data.l[0]) == wmDelete_) {
        std::lock_guard lock(sh_->mu);
        sh_->quit = true;
      }
      break;
    case DestroyNotify:
      // Destroyed from outside (a tool, the window manager): closed as well.
      if (ev.xdestroywindow.window == win_) {
        destroyed_ = true;
        std::lock_guard lock(sh_->mu);
        sh_->quit = true;
      }
      break;
    default:
      break;
  }
}

// Each round takes the requests from other threads, paints if asked, drains the X events and then
// sleeps. It returns on quit, on a lost connection or when waiting fails; the caller then destroys
// this object, which releases the X resources.
void X11Window::Run() {
  for (;;) {
    bool repaint, quit;
    {
      std::lock_guard lock(sh_->mu);
      // Taken and cleared under one lock, so a Set that comes during the paint raises it afresh
      // and gets a paint of its own.
      repaint = std::exchange(sh_->repaint, false);
      quit = sh_->quit;
    }
    if (quit) return;
    if (repaint) paint();
    // Events that Xlib has already read into its queue no longer make the socket readable, so the
    // queue must be empty before the wait. XPending also flushes pending requests.
    while (!conn_->Lost() && XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      handle(ev);
    }
    if (conn_->Lost()) {
      base::Log("quick support window: the X connection was lost");
      return;
    }
    {
      std::lock_guard lock(sh_->mu);
      // Catches a quit set by handle and any request that arrived while events were being
      // processed, so that neither has to wait for the next wake-up.
      if (sh_->quit || sh_->repaint) continue;
    }
    if (!sh_->wake.Wait(ConnectionNumber(dpy_))) return;
  }
}

class X11SupportWindow : public Window {
 public:
  X11SupportWindow() : sh_(std::make_shared<Shared>()) {}
  ~X11SupportWindow() override {
    Close();
    // The explicit join comes before the worker is stopped, because the window's thread posts to
    // it. There is no thread if the wake-up could not be opened.
    if (thread_.joinable()) thread_.join();
    sh_->actions.Stop();
  }

  void Set(const std::string& code, State state, const std::string& status) override {
    // Without an open wake-up no window thread was started, so there is nobody to signal and the
    // values are only stored.
    if (!sh_->wake.Opened()) {
      std::lock_guard lock(sh_->mu);
      if (!code.empty()) sh_->code = code;
      sh_->state = state;
      sh_->status = status;
      return;
    }
    sh_->Post([&] {
      if (!code.empty()) sh_->code = code;
      sh_->state = state;
      sh_->status = status;
      sh_->repaint = true;
    });
  }
  base::Context Closed() const override { return sh_->closed; }
  void Close() override {
    if (sh_->wake.Opened()) sh_->Post([&] { sh_->quit = true; });
  }
  void SetOnEnd(std::function<void()> action) override {
    sh_->onEnd.store(action ? std::make_shared<const std::function<void()>>(std::move(action)) : nullptr);
  }

  void start(const std::string& display) {
    // Opened before the thread starts, so a Close or Set right after Open can already signal it.
    // On failure Closed() is cancelled and no thread is made.
    if (auto opened = sh_->wake.Open(); !opened) {
      base::Logf("quick support window: %s", opened.error().Message().c_str());
      sh_->closed.Cancel();
      return;
    }
    std::promise<bool> ready;
    auto done = ready.get_future();
    // The lambda owns a reference to the shared state and the promise. The inner block destroys
    // the X11Window before the final Cancel, so after a normal run Closed() is not cancelled until
    // the window and its connection are gone.
    thread_ = std::jthread([sh = sh_, display, ready = std::move(ready)]() mutable {
      {
        X11Window w(sh);
        const bool ok = w.Create(display);
        if (!ok) sh->closed.Cancel();  // before Open returns
        ready.set_value(ok);
        if (ok) w.Run();
      }
      sh->closed.Cancel();
    });
    if (done.wait_for(std::chrono::seconds(3)) != std::future_status::ready)
      base::Log("quick support window: the window is slow to appear");
  }

 private:
  std::shared_ptr<Shared> sh_;
  std::jthread thread_;
};

}  // namespace

std::shared_ptr<Window> Open(const std::string& display) {
  auto w = std::make_shared<X11SupportWindow>();
  w->start(display);
  return w;
}

}  // namespace supportui
