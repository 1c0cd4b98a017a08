// The X11 banner on a private Xvfb, observed and clicked from a second X connection.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "banner/banner.h"
#include "logs.h"
#include "png.h"
#include "banner/layout.h"
#include "base/log.h"
#include "xvfb.h"
#include "paths.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

// fontconfig keeps its process-wide configuration (one pattern, 288 bytes, whatever the number of
// banners) until the process ends; LeakSanitizer reports it as a leak.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace banner {
namespace {

using namespace std::chrono_literals;

// Collects log lines for the checks.
using Lines = testsupport::LogLines;

// Waits up to 5 s for cond; the banner works on its own thread.
bool eventually(const std::function<bool()>& cond) { return testsupport::Eventually(cond); }

class BannerX11 : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.ok());
    dpy_ = XOpenDisplay(xvfb_.name().c_str());
    ASSERT_NE(dpy_, nullptr);
    lines_ = std::make_shared<Lines>();
    base::SetLogOutputs({lines_, base::StderrOutput()});
  }
  void TearDown() override {
    banner_.reset();  // before the X server goes
    if (dpy_) XCloseDisplay(dpy_);
    base::SetLogOutputs({base::StderrOutput()});
  }

  // What xrdb would do: the desktop's Xft.dpi resource.
  void setXftDPI(int dpi) {
    std::string rm = "Xft.dpi:\t" + std::to_string(dpi) + "\n";
    XChangeProperty(dpy_, DefaultRootWindow(dpy_), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(rm.data()), static_cast<int>(rm.size()));
    XSync(dpy_, False);
  }

  void start() {
    banner_ = Start(xvfb_.name());
    ASSERT_NE(banner_, nullptr);
    win_ = findBanner();
    ASSERT_NE(win_, 0u);
  }

  Window findBanner() {
    Window rootRet, parent, *children = nullptr;
    unsigned n = 0;
    Window found = 0;
    if (!XQueryTree(dpy_, DefaultRootWindow(dpy_), &rootRet, &parent, &children, &n)) return 0;
    for (unsigned i = 0; i < n && !found; i++) {
      XClassHint cls{};
      if (XGetClassHint(dpy_, children[i], &cls)) {
        if (std::string(cls.res_class) == "KestrelvaneSessionBanner") found = children[i];
        XFree(cls.res_name);
        XFree(cls.res_class);
      }
    }
    if (children) XFree(children);
    return found;
  }

  XWindowAttributes attrs() {
    XWindowAttributes a{};
    XGetWindowAttributes(dpy_, win_, &a);
    return a;
  }
  bool viewable() { return attrs().map_state == IsViewable; }

  std::string labelProperty() { return property("_KESTRELVANE_BANNER_LABEL"); }
  // The label as drawn (cut to the banner).
  std::string shownProperty() { return property("_KESTRELVANE_BANNER_SHOWN"); }
  std::string property(const char* name) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(dpy_, win_, XInternAtom(dpy_, name, False), 0, 4096, False,
                           AnyPropertyType, &type, &format, &n, &after, &data) == Success &&
        data) {
      out.assign(reinterpret_cast<char*>(data), n);
    }
    if (data) XFree(data);
    return out;
  }

  // The colour of one pixel of the banner, in its client coordinates.
  Colour pixel(int x, int y) {
    XImage* img = XGetImage(dpy_, win_, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!img) return {1, 2, 3};
    unsigned long p = XGetPixel(img, 0, 0);
    XDestroyImage(img);
    return {static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p)};
  }

  // The button as drawn: its top and bottom are the margin m from the window's edges, its right
  // edge m from the right; its left edge (the width follows the font) is found by its colour.
  Box buttonBox(int m) {
    XWindowAttributes a = attrs();
    const int y = m + m * 4 / 7;  // below the rounded corners (radius 4 for a margin of 7), above the text
    Box b{0, m, a.width - m, a.height - m};
    int x = b.right - 12;
    const auto isButton = [](Colour c) { return c == kButton || c == kButtonHover; };
    // Painted once mapped: wait for the first paint.
    EXPECT_TRUE(eventually([&] { return isButton(pixel(x, y)); }));
    while (x > 0 && isButton(pixel(x - 1, y))) x--;
    b.left = x;
    return b;
  }

  // The banner (with a margin of the screen around it) as a PNG under the build folder.
  void save(const std::string& name, int margin = 0) {
    XWindowAttributes a = attrs();
    const int x0 = std::max(0, a.x - margin), y0 = std::max(0, a.y - margin);
    const int w = std::min(DisplayWidth(dpy_, 0) - x0, a.width + 2 * margin);
    const int h = std::min(DisplayHeight(dpy_, 0) - y0, a.height + 2 * margin);
    XImage* img = XGetImage(dpy_, DefaultRootWindow(dpy_), x0, y0, static_cast<unsigned>(w), static_cast<unsigned>(h),
                            AllPlanes, ZPixmap);
    if (!img) return;
    std::vector<testsupport::RGB> px;
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) {
        unsigned long v = XGetPixel(img, x, y);
        px.push_back({static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
      }
    XDestroyImage(img);
    testsupport::WritePNG(testsupport::BuildPath("banner/" + name) + ".png", w, h, px);
  }

  // The colours of a column of pixels.
  std::vector<Colour> column(int x, int top, int bottom) {
    std::vector<Colour> out;
    for (int y = top; y < bottom; y++) out.push_back(pixel(x, y));
    return out;
  }

  // Moves the pointer to screen x, y, like a real mouse.
  void moveTo(int x, int y) {
    XTestFakeMotionEvent(dpy_, -1, x, y, 0);
    XSync(dpy_, False);
  }
  void press() {
    XTestFakeButtonEvent(dpy_, 1, True, 0);
    XSync(dpy_, False);
  }
  void release() {
    XTestFakeButtonEvent(dpy_, 1, False, 0);
    XSync(dpy_, False);
  }
  void clickAt(int x, int y) {
    moveTo(x, y);
    press();
    release();
  }

  testing::AssertionResult hasColour(int x, int y, Colour want) {
    if (eventually([&] { return pixel(x, y) == want; })) return testing::AssertionSuccess();
    Colour got = pixel(x, y);
    return testing::AssertionFailure() << "pixel " << x << "," << y << " is " << int(got.r) << "," << int(got.g)
                                       << "," << int(got.b);
  }

  testing::AssertionResult isSolid(const std::vector<Colour>& col, Colour want) {
    for (size_t i = 0; i < col.size(); i++)
      if (!(col[i] == want))
        return testing::AssertionFailure() << "row " << i << ": " << int(col[i].r) << "," << int(col[i].g) << ","
                                           << int(col[i].b);
    return testing::AssertionSuccess();
  }

  testsupport::Xvfb xvfb_{1280, 720};
  Display* dpy_ = nullptr;
  std::shared_ptr<Lines> lines_;
  std::shared_ptr<Banner> banner_;
  Window win_ = 0;
};

TEST_F(BannerX11, ShowPlacesItAtTopCentreAtScaleOneAndAHalf) {
  setXftDPI(144);
  start();
  EXPECT_FALSE(viewable()) << "hidden until shown";
  XWindowAttributes a = attrs();
  EXPECT_TRUE(a.override_redirect);
  EXPECT_EQ(lines_->Count("banner: X11 can't hide the banner from capture; viewers will see it too"), 1);

  const std::string label = "alice@example.com is viewing this computer";
  SetText(banner_.get(), label);
  Show(banner_.get());
  ASSERT_TRUE(eventually([&] { return viewable(); }));
  EXPECT_TRUE(eventually([&] { return labelProperty() == label; }));
  // Sized to its text: the label is drawn whole, on a banner at least 690 by 60, centred, 18
  // from the top.
  EXPECT_EQ(shownProperty(), label);
  a = attrs();
  EXPECT_GE(a.width, 690);
  EXPECT_EQ(a.x, (1280 - a.width) / 2);
  EXPECT_EQ(a.y, 18);
  EXPECT_EQ(a.height, 60);

  // Colours of the background, the dot's centre and the button (above its text), and the
  // background just outside the button on every side.
  const Box b = buttonBox(11);
  EXPECT_GE(b.Width(), 145);
  const int mid = (b.left + b.right) / 2;
  EXPECT_TRUE(hasColour(3, 3, kBackground));
  EXPECT_TRUE(hasColour(24, 30, kDot));
  EXPECT_TRUE(hasColour(mid, 12, kButton));
  EXPECT_TRUE(hasColour(mid, 10, kBackground));
  EXPECT_TRUE(hasColour(mid, 49, kBackground));
  EXPECT_TRUE(hasColour(b.left - 1, 30, kBackground));
  EXPECT_TRUE(hasColour(b.right, 30, kBackground));
  save("x11-144-viewing", 12);

  Hide(banner_.get());
  EXPECT_TRUE(eventually([&] { return attrs().map_state == IsUnmapped; }));
  Show(banner_.get());
  EXPECT_TRUE(eventually([&] { return viewable(); }));
}

TEST_F(BannerX11, DefaultScaleAndDefaultText) {
  start();
  Show(banner_.get());
  ASSERT_TRUE(eventually([&] { return viewable(); }));
  XWindowAttributes a = attrs();
  EXPECT_GE(a.width, 460);
  EXPECT_EQ(a.x, (1280 - a.width) / 2);
  EXPECT_EQ(a.y, 12);
  EXPECT_EQ(a.height, 40);
  // The label property is written by the banner's thread with its first paint.
  EXPECT_TRUE(eventually([&] { return labelProperty() == "Remote session active \u00b7 Kestrelvane"; }))
      << labelProperty();
  EXPECT_EQ(shownProperty(), labelProperty());
  save("x11-96-default", 12);

  // An empty text goes back to the default text, drawn exactly as at the start.
  const int textRight = buttonBox(7).left - 8;
  auto textArea = [&] {
    std::vector<Colour> all;
    for (int x = 30; x < textRight; x += 2) {
      auto c = column(x, 0, 40);
      all.insert(all.end(), c.begin(), c.end());
    }
    return all;
  };
  auto before = textArea();
  SetText(banner_.get(), "bob");
  ASSERT_TRUE(eventually([&] { return labelProperty() == "bob"; }));
  EXPECT_TRUE(eventually([&] { return textArea() != before; }));
  SetText(banner_.get(), "");
  ASSERT_TRUE(eventually([&] { return labelProperty() == "Remote session active \u00b7 Kestrelvane"; }));
  EXPECT_TRUE(eventually([&] { return attrs().width == a.width && textArea() == before; }));
}

TEST_F(BannerX11, LongLabelStopsShortOfTheButton) {
  start();
  Show(banner_.get());
  ASSERT_TRUE(eventually([&] { return viewable(); }));
  SetText(banner_.get(), std::string(300, 'W') + " is viewing");
  ASSERT_TRUE(eventually([&] { return labelProperty().size() == 311; }));
  // As wide as the screen allows (16 pixels from each edge); not an e-mail: cut at the end.
  ASSERT_TRUE(eventually([&] { return attrs().width == 1280 - 32; }));
  EXPECT_TRUE(eventually([&] { return shownProperty().ends_with("W\u2026"); })) << shownProperty();
  const Box b = buttonBox(7);
  const int mid = (b.left + b.right) / 2;
  ASSERT_TRUE(hasColour(mid, b.top + 1, kButton));
  const int textRight = b.left - 8;
  // The text reaches the end of its box (it is cut, not dropped)...
  EXPECT_TRUE(eventually([&] {
    for (int x = textRight - 20; x < textRight; x++)
      if (!isSolid(column(x, 0, 40), kBackground)) return true;
    return false;
  }));
  // ...and the gap before the button is untouched.
  for (int x = textRight; x < b.left; x++) EXPECT_TRUE(isSolid(column(x, 0, 40), kBackground)) << "column " << x;
}

TEST_F(BannerX11, OnlyTheEmailIsShortenedNeverTheSentence) {
  struct Case {
    const char* name;
    std::string label;
    bool whole;
  } cases[] = {
      {"short", "ann@example.com is controlling this PC", true},
      {"forty characters", "a.very.long.name.indeed@example-corp.com is viewing this PC", true},
      {"too long for the screen",
       "someone.with.an.extraordinarily.long.address.of.many.parts.and.more.parts@subdomain.example-corporation.com"
       " is controlling this PC",
       false},
  };
  start();
  Show(banner_.get());
  ASSERT_TRUE(eventually([&] { return viewable(); }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetText(banner_.get(), c.label);
    ASSERT_TRUE(eventually([&] { return labelProperty() == c.label; }));
    ASSERT_TRUE(eventually([&] { return shownProperty().size() > 0; }));
    const std::string shown = shownProperty();
    const std::string sentence = c.label.substr(c.label.find(' '));
    if (c.whole) {
      EXPECT_EQ(shown, c.label);
    } else {
      EXPECT_TRUE(shown.ends_with("\u2026" + sentence)) << shown;
      EXPECT_EQ(attrs().width, 1280 - 32);
    }
    const XWindowAttributes a = attrs();
    EXPECT_EQ(a.x, (1280 - a.width) / 2);
    save(std::string("x11-96-email-") + (c.whole ? "whole-" : "cut-") + std::to_string(c.label.size()), 12);
  }
}

TEST_F(BannerX11, ClickReleasedOnTheButtonDisconnectsOnce) {
  setXftDPI(144);
  start();
  // A window of another application has the keyboard focus; the banner must never take it.
  Window app = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 300, 200, 200, 0, 0, 0);
  XMapWindow(dpy_, app);
  XSync(dpy_, False);
  ASSERT_TRUE(eventually([&] {
    XWindowAttributes a{};
    XGetWindowAttributes(dpy_, app, &a);
    return a.map_state == IsViewable;
  }));
  XSetInputFocus(dpy_, app, RevertToParent, CurrentTime);
  XSync(dpy_, False);

  std::mutex mu;
  std::condition_variable cv;
  int runs = 0;
  std::thread::id actionThread;
  OnDisconnect(banner_.get(), [&] {
    std::lock_guard lock(mu);
    runs++;
    actionThread = std::this_thread::get_id();
    cv.notify_all();
  });
  Show(banner_.get());
  ASSERT_TRUE(eventually([&] { return viewable(); }));

  // The window at 144 dpi: 18 from the top, the button from 11 to 49 and 11 from the right.
  const XWindowAttributes a = attrs();
  const int x0 = a.x, y0 = a.y;
  ASSERT_EQ(y0, 18);
  const Box b = buttonBox(11);
  const int mid = (b.left + b.right) / 2;
  clickAt(x0 + 100, y0 + 30);         // on the text
  clickAt(x0 + b.left - 1, y0 + 30);  // just left of the button
  clickAt(x0 + b.right, y0 + 30);     // its right edge is outside
  clickAt(x0 + mid, y0 + 49);         // its bottom edge too
  moveTo(x0 + mid, y0 + 30);          // pressed on the button, released outside
  press();
  moveTo(x0 + 300, y0 + 30);
  release();
  XTestFakeButtonEvent(dpy_, 3, True, 0);  // the right button does nothing
  XTestFakeButtonEvent(dpy_, 3, False, 0);
  moveTo(x0 + 100, y0 + 30);  // pressed outside the button, released on it: disconnects
  press();
  moveTo(x0 + b.left, y0 + 11);
  release();

  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return runs >= 1; }));
  EXPECT_NE(actionThread, std::this_thread::get_id());
  lock.unlock();
  // A plain click on the button is the marker: once its run has come, every earlier click has
  // been handled, and only the one above may have counted.
  clickAt(x0 + mid, y0 + 30);
  lock.lock();
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return runs >= 2; }));
  EXPECT_EQ(runs, 2);
  lock.unlock();

  Window focus;
  int revert;
  XGetInputFocus(dpy_, &focus, &revert);
  EXPECT_EQ(focus, app);

  // A later action replaces the first.
  std::atomic<int> second{0};
  OnDisconnect(banner_.get(), [&] { second++; });
  clickAt(x0 + mid, y0 + 30);
  EXPECT_TRUE(eventually([&] { return second == 1; }));
  lock.lock();
  EXPECT_EQ(runs, 2);
}

TEST_F(BannerX11, HoverColourAndHidingClearsIt) {
  start();
  moveTo(5, 700);
  Show(banner_.get());
  ASSERT_TRUE(eventually([&] { return viewable(); }));
  const XWindowAttributes a = attrs();
  const Box button = buttonBox(7);
  const Box window{a.x, a.y, a.x + a.width, a.y + a.height};
  const int bx = (button.left + button.right) / 2, by = button.top + 1;  // above the button's text
  ASSERT_TRUE(hasColour(bx, by, kButton));

  moveTo(window.left + bx, window.top + by);
  EXPECT_TRUE(hasColour(bx, by, kButtonHover));
  save("x11-96-hover", 12);
  moveTo(window.left + 50, window.top + 20);  // still on the banner, off the button
  EXPECT_TRUE(hasColour(bx, by, kButton));
  moveTo(window.left + bx, window.top + by);
  EXPECT_TRUE(hasColour(bx, by, kButtonHover));

  Hide(banner_.get());
  ASSERT_TRUE(eventually([&] { return attrs().map_state == IsUnmapped; }));
  moveTo(5, 700);
  Show(banner_.get());
  ASSERT_TRUE(eventually([&] { return viewable(); }));
  EXPECT_TRUE(hasColour(bx, by, kButton));
}

TEST_F(BannerX11, WarnsAboutCaptureOncePerProcess) {
  start();
  banner_.reset();  // closes the window and ends its thread
  EXPECT_EQ(findBanner(), 0u);
  start();
  EXPECT_EQ(lines_->Count("banner: X11 can't hide the banner from capture; viewers will see it too"), 1);
}

TEST_F(BannerX11, FailedStartLeavesNoBannerAndEveryOperationIsSafe) {
  auto b = Start(":4097");  // no such display
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(lines_->Count("banner: could not create the session indicator window"), 1);
  EXPECT_EQ(lines_->Count("banner: XOpenDisplay: can't open display \":4097\""), 1);
  Show(b.get());
  Hide(b.get());
  SetText(b.get(), "x");
  OnDisconnect(b.get(), [] {});
  OnDisconnect(nullptr, nullptr);
}

}  // namespace
}  // namespace banner

namespace banner {
namespace {

// Two monitors side by side on one X screen (RandR monitors, as a desktop with two displays
// reports them; Xvfb's own output still spans both): the banner stays on the primary one and
// never straddles the seam.
TEST(BannerX11Monitors, OnThePrimaryMonitorNeverAcrossTheSeam) {
  struct Case {
    const char* name;
    bool rightPrimary;
    int monitorLeft;
  } cases[] = {{"no primary: the left one", false, 0}, {"the right one primary", true, 1280}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::Xvfb server(2560, 800);
    ASSERT_TRUE(server.ok());
    Display* dpy = XOpenDisplay(server.name().c_str());
    ASSERT_NE(dpy, nullptr);
    const auto monitor = [&](const char* name, int x, bool primary) {
      XRRMonitorInfo* m = XRRAllocateMonitor(dpy, 0);
      m->name = XInternAtom(dpy, name, False);
      m->primary = primary;
      m->automatic = False;
      m->x = x;
      m->y = 0;
      m->width = 1280;
      m->height = 800;
      m->mwidth = 340;
      m->mheight = 210;
      XRRSetMonitor(dpy, DefaultRootWindow(dpy), m);
      XRRFreeMonitors(m);
    };
    monitor("LEFT", 0, false);
    monitor("RIGHT", 1280, c.rightPrimary);
    XSync(dpy, False);
    auto b = Start(server.name());
    ASSERT_NE(b, nullptr);
    SetText(b.get(), "carol.jones@example.com is controlling this PC");
    Show(b.get());
    Window win = 0;
    XWindowAttributes a{};
    ASSERT_TRUE(eventually([&] {
      Window r, p, *kids = nullptr;
      unsigned n = 0;
      XQueryTree(dpy, DefaultRootWindow(dpy), &r, &p, &kids, &n);
      for (unsigned i = 0; i < n; i++) {
        XClassHint cls{};
        if (XGetClassHint(dpy, kids[i], &cls)) {
          if (std::string(cls.res_class) == "KestrelvaneSessionBanner") win = kids[i];
          XFree(cls.res_name);
          XFree(cls.res_class);
        }
      }
      if (kids) XFree(kids);
      return win && XGetWindowAttributes(dpy, win, &a) && a.map_state == IsViewable;
    }));
    EXPECT_GE(a.x, c.monitorLeft);
    EXPECT_LE(a.x + a.width, c.monitorLeft + 1280);
    EXPECT_EQ(a.x, c.monitorLeft + (1280 - a.width) / 2);
    // The whole top of the screen, both monitors, for a person to look at.
    if (XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), 0, 0, 2560, 80, AllPlanes, ZPixmap)) {
      std::vector<testsupport::RGB> px;
      for (int y = 0; y < 80; y++)
        for (int x = 0; x < 2560; x++) {
          unsigned long v = XGetPixel(img, x, y);
          // The seam between the monitors, drawn in grey.
          if (x == 1279 || x == 1280) v = 0x808080;
          px.push_back({static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
        }
      XDestroyImage(img);
      testsupport::WritePNG(testsupport::BuildPath("banner/x11-two-monitors-") + (c.rightPrimary ? "right" : "left") +
                                ".png",
                            2560, 80, px);
    }
    b.reset();
    XCloseDisplay(dpy);
  }
}

TEST(BannerX11Server, LosingTheXServerEndsOnlyTheBanner) {
  // As in the agent, whose entry point ignores SIGPIPE: a write to the vanished server's socket
  // must fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  auto lines = std::make_shared<Lines>();
  base::SetLogOutputs({lines, base::StderrOutput()});
  auto server = std::make_unique<testsupport::Xvfb>(640, 480);
  ASSERT_TRUE(server->ok());
  auto b = Start(server->name());
  ASSERT_NE(b, nullptr);
  Show(b.get());
  server.reset();  // the X server goes away (the user logged out)
  EXPECT_TRUE(eventually([&] { return lines->Count("banner: the X connection was lost") == 1; }));
  // The process goes on and the banner's operations stay harmless.
  for (int i = 0; i < 10000; i++) SetText(b.get(), "x");
  Hide(b.get());
  b.reset();
  base::SetLogOutputs({base::StderrOutput()});
}

}  // namespace
}  // namespace banner
