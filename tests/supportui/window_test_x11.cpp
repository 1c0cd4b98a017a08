// The X11 quick-support window on a private Xvfb, observed and clicked (XTest) from a second X
// connection. Screenshots of each state go to the build's supportui folder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "logs.h"
#include "png.h"
#include "supportui/layout.h"
#include "supportui/supportui.h"
#include "xvfb.h"
#include "paths.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

// fontconfig keeps its process-wide configuration until the process ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace supportui {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& cond) { return testsupport::Eventually(cond); }

// Every test gets its own server, so no window, property or pointer position carries over. open()
// must come before the helpers that use win_.
class SupportWindowX11 : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.ok());
    dpy_ = XOpenDisplay(xvfb_.name().c_str());
    ASSERT_NE(dpy_, nullptr);
    lines_ = std::make_shared<testsupport::LogLines>();
    base::SetLogOutputs({lines_, base::StderrOutput()});
  }
  void TearDown() override {
    // The window goes first, while the server it is connected to still runs; xvfb_ ends later,
    // when the fixture is destroyed.
    w_.reset();
    // TearDown also runs when SetUp failed, and then there may be no connection to close.
    if (dpy_) XCloseDisplay(dpy_);
    base::SetLogOutputs({base::StderrOutput()});
  }

  // Puts the dpi where desktops publish it, in the root window's resource string, replacing what
  // was there. Call it before open(); the XSync makes sure the server has the value before the
  // window's own connection asks.
  void setXftDPI(int dpi) {
    std::string rm = "Xft.dpi:\t" + std::to_string(dpi) + "\n";
    XChangeProperty(dpy_, DefaultRootWindow(dpy_), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(rm.data()), static_cast<int>(rm.size()));
    XSync(dpy_, False);
  }

  void open() {
    w_ = Open(xvfb_.name());
    ASSERT_NE(w_, nullptr);
    ASSERT_FALSE(w_->Closed().Done());
    // win_ is assigned inside the condition, so each retry searches again until the window exists
    // and is mapped.
    ASSERT_TRUE(eventually([&] { return (win_ = find()) != 0 && viewable(); }));
  }

  ::Window find() {
    ::Window rootRet, parent, *children = nullptr;
    unsigned n = 0;
    ::Window found = 0;
    // Looking at the root's direct children is enough, because no window manager runs on this
    // server to put the window inside a frame. A result of 0 means there is no such window, which
    // the closing tests wait for.
    if (!XQueryTree(dpy_, DefaultRootWindow(dpy_), &rootRet, &parent, &children, &n)) return 0;
    for (unsigned i = 0; i < n && !found; i++) {
      XClassHint cls{};
      if (XGetClassHint(dpy_, children[i], &cls)) {
        if (std::string(cls.res_class) == kClassName) found = children[i];
        // XGetClassHint allocates both strings, and the caller has to free them.
        XFree(cls.res_name);
        XFree(cls.res_class);
      }
    }
    if (children) XFree(children);
    return found;
  }
  bool viewable() {
    XWindowAttributes a{};
    return XGetWindowAttributes(dpy_, win_, &a) && a.map_state == IsViewable;
  }
  XWindowAttributes attrs() {
    XWindowAttributes a{};
    XGetWindowAttributes(dpy_, win_, &a);
    return a;
  }
  // Returns the raw bytes of a window property; a missing property and an empty one both give an
  // empty string. The length of 4096 is in units of 32 bits, so up to 16384 bytes are read.
  std::string property(const char* name) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(dpy_, win_, XInternAtom(dpy_, name, False), 0, 4096, False, AnyPropertyType, &type,
                           &format, &n, &after, &data) == Success &&
        data) {
      out.assign(reinterpret_cast<char*>(data), n);
      XFree(data);
    }
    return out;
  }

  struct Picture {
    int width = 0, height = 0;
    std::vector<testsupport::RGB> px;
    Colour at(int x, int y) const {
      auto p = px[static_cast<size_t>(y * width + x)];
      return {p.r, p.g, p.b};
    }
  };
  Picture snapshot() {
    Picture p;
    XWindowAttributes a = attrs();
    XImage* img = XGetImage(dpy_, win_, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height),
                            AllPlanes, ZPixmap);
    // A failed grab gives a picture of width 0, which hasColour treats as not matching yet and
    // inked as no ink.
    if (!img) return p;
    p.width = a.width;
    p.height = a.height;
    for (int y = 0; y < a.height; y++)
      for (int x = 0; x < a.width; x++) {
        unsigned long v = XGetPixel(img, x, y);
        // On the 24-bit screen a pixel is 0xRRGGBB, and the casts keep the low byte: 0x1A2B3C
        // gives 0x1A, 0x2B and 0x3C.
        p.px.push_back({static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
      }
    XDestroyImage(img);
    return p;
  }
  // Polls, because the window repaints some time after Set() or a pointer move; the final snapshot
  // is taken for the failure message.
  testing::AssertionResult hasColour(int x, int y, Colour want) {
    if (eventually([&] { auto p = snapshot(); return p.width > x && p.at(x, y) == want; }))
      return testing::AssertionSuccess();
    auto p = snapshot();
    Colour got = p.width > x ? p.at(x, y) : Colour{};
    return testing::AssertionFailure() << "pixel " << x << "," << y << " is " << int(got.r) << "," << int(got.g)
                                       << "," << int(got.b) << ", not " << int(want.r) << "," << int(want.g) << ","
                                       << int(want.b);
  }
  // Pixels of the text colour inside a box: some text is drawn there.
  int inked(const Box& b, Colour ink) {
    // One snapshot serves the whole count, so the result does not mix two paints. Right and bottom
    // edges are excluded.
    auto p = snapshot();
    int n = 0;
    for (int y = b.top; y < b.bottom && y < p.height; y++)
      for (int x = b.left; x < b.right && x < p.width; x++)
        if (p.at(x, y) == ink) n++;
    return n;
  }
  void save(const std::string& name) {
    auto p = snapshot();
    testsupport::WritePNG(testsupport::BuildPath("supportui/" + name) + ".png", p.width, p.height, p.px);
  }

  void moveTo(int x, int y) {
    XWindowAttributes a = attrs();
    int rx, ry;
    ::Window child;
    // XTest works in screen coordinates, so the window's origin is added: at 96 dpi the window
    // sits at (420, 180), and (5, 5) in it becomes (425, 185).
    XTranslateCoordinates(dpy_, win_, DefaultRootWindow(dpy_), 0, 0, &rx, &ry, &child);
    (void)a;
    XTestFakeMotionEvent(dpy_, -1, rx + x, ry + y, CurrentTime);
    // XSync returns when the server has handled the motion, not when the window has reacted to it;
    // tests must still wait for the effect.
    XSync(dpy_, False);
  }
  void click(int x, int y) {
    moveTo(x, y);
    XTestFakeButtonEvent(dpy_, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy_, 1, False, CurrentTime);
    XSync(dpy_, False);
  }

  // The centring test counts on this screen size.
  testsupport::Xvfb xvfb_{1280, 720};
  Display* dpy_ = nullptr;
  std::shared_ptr<testsupport::LogLines> lines_;
  std::shared_ptr<Window> w_;
  ::Window win_ = 0;
};

TEST_F(SupportWindowX11, OpensCentredWithTheStartingState) {
  open();
  const Layout l = ComputeLayout(1.0);
  XWindowAttributes a = attrs();
  EXPECT_EQ(a.width, 440);
  EXPECT_EQ(a.height, 360);
  // With no window manager to move the window, its position is the one it asked for: 420 and 180.
  EXPECT_EQ(a.x, (1280 - 440) / 2);
  EXPECT_EQ(a.y, (720 - 360) / 2);
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(dpy_, win_, &hints, &supplied));
  // Equal minimum and maximum sizes tell a window manager that the window cannot be resized.
  EXPECT_EQ(hints.min_width, 440);
  EXPECT_EQ(hints.max_width, 440);
  EXPECT_EQ(hints.max_height, 360);
  EXPECT_EQ(property("_NET_WM_NAME"), "Kestrelvane Quick Support");

  EXPECT_TRUE(hasColour(2, 2, kBackground));
  EXPECT_TRUE(hasColour(l.codeBox.left + 10, l.codeBox.top + 10, kCodeBox));
  EXPECT_TRUE(hasColour((l.dot.left + l.dot.right) / 2, (l.dot.top + l.dot.bottom) / 2, DotColour(StateStarting)));
  // The point lies right of the rounded corner, whose radius is 10, and above the label, so it
  // shows the plain button colour.
  EXPECT_TRUE(hasColour(l.button.left + 20, l.button.top + 2, kButton));
  // The window publishes its status and code as properties, so the text can be compared exactly;
  // pixels show just that something is drawn.
  EXPECT_EQ(property("_KESTRELVANE_SUPPORT_STATUS"), "Getting your code\u2026");
  // The code is still empty here, although the box already shows a placeholder.
  EXPECT_EQ(property("_KESTRELVANE_SUPPORT_CODE"), "");
  EXPECT_GT(inked(l.heading, kHeadingColour), 0);
  EXPECT_GT(inked(l.warning, kWarningColour), 0);
  EXPECT_GT(inked(l.instructions, kText), 0);
  save("x11-96-0-starting");
}

TEST_F(SupportWindowX11, StatesColoursAndTheCode) {
  open();
  const Layout l = ComputeLayout(1.0);
  const int dx = (l.dot.left + l.dot.right) / 2, dy = (l.dot.top + l.dot.bottom) / 2;
  int placeholderInk = 0;
  // Waits for the placeholder's first paint and keeps its ink count as the baseline for the real
  // code.
  EXPECT_TRUE(eventually([&] { return (placeholderInk = inked(l.codeBox, kText)) > 0; }));

  w_->Set("123 456 789", StateWaiting, "Waiting for your helper to connect\u2026");
  // The property and the ink below are read once, without waiting, so this wait for the new dot
  // colour has to come first.
  EXPECT_TRUE(hasColour(dx, dy, DotColour(StateWaiting)));
  EXPECT_EQ(property("_KESTRELVANE_SUPPORT_CODE"), "123 456 789");
  EXPECT_GT(inked(l.codeBox, kText), placeholderInk);  // digits hold more ink than the dots
  save("x11-96-1-waiting");

  // An empty code keeps the code shown.
  w_->Set("", StateConnected, "alice@example.org is controlling this computer");
  EXPECT_TRUE(hasColour(dx, dy, DotColour(StateConnected)));
  EXPECT_TRUE(hasColour(l.button.left + 20, l.button.top + 2, kEndButton));
  EXPECT_EQ(property("_KESTRELVANE_SUPPORT_CODE"), "123 456 789");
  EXPECT_EQ(property("_KESTRELVANE_SUPPORT_STATUS"), "alice@example.org is controlling this computer");
  save("x11-96-2-connected");

  w_->Set("", StateProblem, "This code expired. Close and open the app again for a new one.");
  EXPECT_TRUE(hasColour(dx, dy, DotColour(StateProblem)));
  EXPECT_TRUE(hasColour(l.button.left + 20, l.button.top + 2, kButton));
  save("x11-96-3-problem");

  // A status longer than the line is cut: nothing is drawn right of the line's end.
  w_->Set("", StateWaiting, std::string(200, 'W'));
  // The property carries the whole 200 letters even though the drawn line is cut.
  EXPECT_TRUE(eventually([&] { return property("_KESTRELVANE_SUPPORT_STATUS").size() == 200; }));
  EXPECT_GT(inked({l.status.left, l.status.top, l.status.right, l.status.bottom}, kText), 0);
  // From the line's end at 416 to the window's edge at 440 there must be no text.
  EXPECT_EQ(inked({l.status.right, l.status.top, l.width, l.status.bottom}, kText), 0);
  save("x11-96-4-long-status");

  // A status of several words longer than the line wraps below it, above the button.
  const std::string sentence =
      "Your helper bob.with.a.long.address@example.org is connected and can see and control this computer now.";
  w_->Set("", StateConnected, sentence);
  EXPECT_TRUE(eventually([&] { return property("_KESTRELVANE_SUPPORT_STATUS") == sentence; }));
  // The strip below the first line, from y 262 to 290, is empty unless the status wrapped.
  EXPECT_TRUE(eventually([&] { return inked({l.status.left, l.status.bottom, l.width, l.statusArea.bottom}, kText) > 0; }));
  EXPECT_GT(inked(l.status, kText), 0);
  // The gap between the status area's end at 290 and the button at 296 must stay free, however
  // long the text is.
  EXPECT_EQ(inked({0, l.statusArea.bottom, l.width, l.button.top}, kText), 0);
  save("x11-96-6-wrapped-status");

  // What a helper with a long address really reads there (the README's picture): whole, on
  // two lines.
  const std::string real = "bob.with.a.long.address@example.org is controlling this computer";
  w_->Set("123 456 789", StateConnected, real);
  // The state was connected already, so no colour changes; the property is what shows that the new
  // text has arrived.
  EXPECT_TRUE(eventually([&] { return property("_KESTRELVANE_SUPPORT_STATUS") == real; }));
  EXPECT_TRUE(eventually([&] { return inked({l.status.left, l.status.bottom, l.width, l.statusArea.bottom}, kText) > 0; }));
  save("x11-96-7-connected-long-address");
}

TEST_F(SupportWindowX11, HoverAndTheButtonByState) {
  open();
  const Layout l = ComputeLayout(1.0);
  const int bx = (l.button.left + l.button.right) / 2, by = l.button.top + 2;
  // Atomic because the action runs on another thread than the test.
  std::atomic<int> ends{0};
  w_->SetOnEnd([&] { ends++; });

  // The pointer goes 5 pixels into the button while the colour is sampled 2 pixels in, above the
  // label.
  moveTo(bx, l.button.top + 5);
  EXPECT_TRUE(hasColour(bx, by, kButtonHover));
  moveTo(5, 5);
  EXPECT_TRUE(hasColour(bx, by, kButton));

  // Connected: End session runs the action (once per click, off the window's thread) and the
  // window stays.
  w_->Set("111 222 333", StateConnected, "bob@example.org can see this computer");
  EXPECT_TRUE(hasColour(bx, by, kEndButton));
  moveTo(bx, l.button.top + 5);
  EXPECT_TRUE(hasColour(bx, by, kEndButtonHover));
  save("x11-96-5-end-session-hover");
  click(l.button.right, l.button.top + 5);  // the right edge is outside
  click(bx, l.button.top + 5);
  // The click at x = 416 came first; the button covers 24 to 415, so just the second click may
  // count.
  EXPECT_TRUE(eventually([&] { return ends == 1; }));
  click(l.button.left, l.button.top);  // the top-left corner is inside
  EXPECT_TRUE(eventually([&] { return ends == 2; }));
  // Ending the session must leave the window open for the next connection.
  EXPECT_FALSE(w_->Closed().Done());
  EXPECT_TRUE(viewable());

  // Any other state: the button closes the window.
  w_->Set("", StateWaiting, "Session ended. Your helper can connect again with the same code.");
  // The hover colour is expected at once, since the pointer still rests on the button's top-left
  // corner from the last click.
  EXPECT_TRUE(hasColour(bx, by, kButtonHover));
  click(bx, l.button.top + 5);
  EXPECT_TRUE(eventually([&] { return w_->Closed().Done(); }));
  EXPECT_TRUE(eventually([&] { return find() == 0; }));
  // The closing click must not run the end action too.
  EXPECT_EQ(ends, 2);
}

TEST_F(SupportWindowX11, TheWindowManagersCloseAndCloseFromAnyThread) {
  open();
  w_->Set("1", StateConnected, "carol@example.org is controlling this computer");
  // WM_DELETE_WINDOW, as a window manager sends for its close button or Alt+F4.
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = win_;
  ev.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
  // With format 32, Xlib takes the data as longs, hence the cast of the atom below.
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // An empty event mask sends the event to the client that created the window, which is how it
  // arrives from a window manager.
  XSendEvent(dpy_, win_, False, NoEventMask, &ev);
  XSync(dpy_, False);
  EXPECT_TRUE(eventually([&] { return w_->Closed().Done(); }));
  // Drops the closed window before open() searches by class again.
  w_.reset();

  open();
  // The copy of the shared pointer keeps the window object alive in the other thread.
  std::thread([w = w_] { w->Close(); }).join();
  EXPECT_TRUE(eventually([&] { return w_->Closed().Done(); }));
  // Calls after the end must be accepted, although there is no window left to show them.
  w_->Set("2", StateWaiting, "after the end");  // only stored
  w_->Close();
}

TEST_F(SupportWindowX11, AtOneHundredFortyFourDPI) {
  // 144 / 96 gives the scale of 1.5 used below. It has to be set before the window opens.
  setXftDPI(144);
  open();
  const Layout l = ComputeLayout(1.5);
  XWindowAttributes a = attrs();
  EXPECT_EQ(a.width, 660);
  EXPECT_EQ(a.height, 540);
  // The literal box checks the layout itself, because the other points in this test are derived
  // from it.
  EXPECT_EQ(l.button, (Box{36, 444, 624, 507}));
  w_->Set("987 654 321", StateWaiting, "Waiting for your helper to connect\u2026");
  EXPECT_TRUE(hasColour((l.dot.left + l.dot.right) / 2, (l.dot.top + l.dot.bottom) / 2, DotColour(StateWaiting)));
  // The offset of 2 used at 96 dpi grows with the scale to 3.
  EXPECT_TRUE(hasColour(l.button.left + 20, l.button.top + 3, kButton));
  save("x11-144-1-waiting");
  std::atomic<int> ends{0};
  w_->SetOnEnd([&] { ends++; });
  w_->Set("", StateConnected, "dave@example.org is controlling this computer");
  EXPECT_TRUE(hasColour(l.button.left + 20, l.button.top + 3, kEndButton));
  save("x11-144-2-connected");
  // This is (622, 499), which would miss the unscaled button ending at (416, 338); it proves that
  // the clickable area grew along with the drawing.
  click(l.button.right - 2, l.button.bottom - 8);
  EXPECT_TRUE(eventually([&] { return ends == 1; }));
  w_->Set("", StateWaiting, "Session ended. Your helper can connect again with the same code.");
  // Near the opposite corner, at (46, 454), to cover the scaled button's other end.
  click(l.button.left + 10, l.button.top + 10);
  EXPECT_TRUE(eventually([&] { return w_->Closed().Done(); }));
}

TEST(SupportWindowNoDisplay, CountsAsClosedAtOnce) {
  // With no server to connect to, Open() still returns an object, and it counts as closed from the
  // start. The calls below must work on it, so a caller needs no special path for a missing
  // display.
  auto w = Open(":4242");
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->Closed().Done());
  w->Set("123", StateWaiting, "stored only");
  w->SetOnEnd([] {});
  w->Close();
}

}  // namespace
}  // namespace supportui
