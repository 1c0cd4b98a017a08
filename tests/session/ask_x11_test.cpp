// The question window on a private Xvfb, answered through XTest from a second connection.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <future>

#include "session/ask.h"
#include "logs.h"
#include "xvfb.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

// fontconfig keeps a few allocations of its own (made through Xft) until the process ends; the
// leak checker of the sanitizer build is told so.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace session {
namespace {

constexpr char kTitle[] = "Kestrelvane: someone wants to connect";

class AskX11 : public ::testing::Test {
  public:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.ok());
    setAskDisplay(xvfb_.name());
    dpy_ = XOpenDisplay(xvfb_.name().c_str());
    ASSERT_NE(dpy_, nullptr);
  }
  void TearDown() override {
    setAskTimeoutForTests(std::chrono::milliseconds(0));
    if (dpy_) XCloseDisplay(dpy_);
  }
  std::future<bool> ask(const base::Context& ctx = base::Context()) {
    return std::async(std::launch::async, [ctx] {
      return askAtComputer(kTitle, "a@example.org wants to see and control this computer with Kestrelvane.\n\nAllow this?",
                           std::chrono::seconds(60), ctx);
    });
  }
  // The mapped question window, found by its class. A loaded machine may take seconds to
  // load the fonts and map it.
  Window findWindow() {
    Window found = 0;
    testsupport::Eventually([&] {
      Window root, parent, *kids = nullptr;
      unsigned n = 0;
      XQueryTree(dpy_, DefaultRootWindow(dpy_), &root, &parent, &kids, &n);
      for (unsigned i = 0; i < n; i++) {
        XClassHint ch{};
        XWindowAttributes wa{};
        if (XGetClassHint(dpy_, kids[i], &ch)) {
          const bool ours = std::string(ch.res_name) == "kestrelvane-question";
          XFree(ch.res_name);
          XFree(ch.res_class);
          if (ours && XGetWindowAttributes(dpy_, kids[i], &wa) && wa.map_state == IsViewable) found = kids[i];
        }
      }
      if (kids) XFree(kids);
      return found != 0;
    }, std::chrono::seconds(30));
    return found;
  }
  void click(int x, int y) {
    XTestFakeMotionEvent(dpy_, -1, x, y, 0);
    XTestFakeButtonEvent(dpy_, 1, True, 0);
    XTestFakeButtonEvent(dpy_, 1, False, 0);
    XFlush(dpy_);
  }
  void key(KeySym k) {
    XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, k), True, 0);
    XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, k), False, 0);
    XFlush(dpy_);
  }
  // Saves the window as a PPM picture under the build folder, for a person to look at.
  void screenshot(Window w, const std::string& name) {
    XWindowAttributes wa{};
    XGetWindowAttributes(dpy_, w, &wa);
    XImage* img = XGetImage(dpy_, w, 0, 0, wa.width, wa.height, AllPlanes, ZPixmap);
    if (!img) return;
    std::filesystem::create_directories("artefacts");
    if (FILE* f = std::fopen(("artefacts/" + name + ".ppm").c_str(), "wb")) {
      std::fprintf(f, "P6\n%d %d\n255\n", wa.width, wa.height);
      for (int y = 0; y < wa.height; y++)
        for (int x = 0; x < wa.width; x++) {
          unsigned long p = XGetPixel(img, x, y);
          unsigned char rgb[3] = {static_cast<unsigned char>(p >> 16), static_cast<unsigned char>(p >> 8),
                                  static_cast<unsigned char>(p)};
          std::fwrite(rgb, 1, 3, f);
        }
      std::fclose(f);
    }
    XDestroyImage(img);
  }
  // The buttons' centres in root coordinates: Yes left of No at the bottom right.
  std::pair<int, int> yesCentre(Window w) {
    XWindowAttributes wa{};
    XGetWindowAttributes(dpy_, w, &wa);
    return {wa.x + 440 - 16 - 2 * 88 - 10 + 44, wa.y + wa.height - 16 - 15};
  }
  std::pair<int, int> noCentre(Window w) {
    XWindowAttributes wa{};
    XGetWindowAttributes(dpy_, w, &wa);
    return {wa.x + 440 - 16 - 44, wa.y + wa.height - 16 - 15};
  }

  testsupport::Xvfb xvfb_{1024, 768};
  Display* dpy_ = nullptr;
};

TEST_F(AskX11, YesClickedIsYesAndTheWindowHasTheTitle) {
  auto answer = ask();
  Window w = findWindow();
  ASSERT_NE(w, 0u);
  char* name = nullptr;
  ASSERT_TRUE(XFetchName(dpy_, w, &name));
  EXPECT_STREQ(name, kTitle);
  XFree(name);
  screenshot(w, "question");
  auto [x, y] = yesCentre(w);
  click(x, y);
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(answer.get());
}

TEST_F(AskX11, NoEnterEscapeAndSilenceAreNo) {
  struct step {
    const char* name;
    std::function<void(AskX11*, Window)> act;
    bool want;
  };
  const step steps[] = {
      {"No button", [](AskX11* t, Window w) { auto [x, y] = t->noCentre(w); t->click(x, y); }, false},
      {"Enter on the default", [](AskX11* t, Window) { t->key(XK_Return); }, false},
      {"Escape", [](AskX11* t, Window) { t->key(XK_Escape); }, false},
      {"Tab then Enter", [](AskX11* t, Window) { t->key(XK_Tab); t->key(XK_Return); }, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // A step that fails ends its question at once instead of waiting out the minute.
    base::Context ctx;
    auto answer = ask(ctx);
    std::shared_ptr<void> cancel(nullptr, [&ctx](void*) { ctx.Cancel(); });  // runs before answer waits
    Window w = findWindow();
    ASSERT_NE(w, 0u);
    // The window takes the keyboard once mapped.
    ASSERT_TRUE(testsupport::Eventually([&] {
      Window focus;
      int rev;
      XGetInputFocus(dpy_, &focus, &rev);
      return focus == w;
    }));
    s.act(this, w);
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(answer.get(), s.want);
  }
  setAskTimeoutForTests(std::chrono::milliseconds(300));
  auto silent = ask();
  ASSERT_EQ(silent.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(silent.get());
  // A cancelled run closes the question with No.
  setAskTimeoutForTests(std::chrono::milliseconds(0));
  base::Context ctx;
  auto cancelled = ask(ctx);
  ASSERT_NE(findWindow(), 0u);
  ctx.Cancel();
  ASSERT_EQ(cancelled.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(cancelled.get());
}

TEST(AskX11NoDisplay, NoDisplayIsNo) {
  setAskDisplay(":999");
  EXPECT_FALSE(askAtComputer(kTitle, "x", std::chrono::seconds(1)));
  setAskDisplay("");
}

}  // namespace
}  // namespace session
