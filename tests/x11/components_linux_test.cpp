// The X11 backends of capture, input, clipboard and banner in one process, as in the agent: an X
// error on a connection none of them owns, and a lost X server under some of them, end nothing
// but the work on the failed connection.
#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <memory>
#include <string>

#include "banner/banner.h"
#include "base/log.h"
#include "capture/x11.h"
#include "clipboard/clipboard.h"
#include "input/input.h"
#include "logs.h"
#include "xvfb.h"

// Xlib after the project's headers: it defines Status (and more) as macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

// fontconfig (through the banner's Xft) keeps its process-wide configuration until the process
// ends; LeakSanitizer reports it as a leak.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;

// An X client of the test itself: a connection that no component of the agent knows.
class Client {
 public:
  explicit Client(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
  ~Client() {
    if (d_) XCloseDisplay(d_);
  }
  Display* get() const { return d_; }

  // A request on a window that does not exist: the server answers with BadWindow.
  void ProvokeBadWindow() {
    XMapWindow(d_, XAllocID(d_));
    XSync(d_, False);
  }

  void Fill(int x, int y, int w, int h, unsigned long rgb) {
    Window root = DefaultRootWindow(d_);
    GC gc = XCreateGC(d_, root, 0, nullptr);
    XSetForeground(d_, gc, rgb);
    XFillRectangle(d_, root, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XFreeGC(d_, gc);
    XSync(d_, False);
  }

  std::pair<int, int> Pointer() {
    Window root, child;
    int rx = -1, ry = -1, wx, wy;
    unsigned mask;
    XQueryPointer(d_, DefaultRootWindow(d_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
  }

  // True when a mapped top-level window of the given class exists.
  bool ViewableWindowOfClass(const std::string& cls) {
    Window rootRet, parent, *children = nullptr;
    unsigned n = 0;
    bool found = false;
    if (!XQueryTree(d_, DefaultRootWindow(d_), &rootRet, &parent, &children, &n)) return false;
    for (unsigned i = 0; i < n && !found; i++) {
      XClassHint hint{};
      if (!XGetClassHint(d_, children[i], &hint)) continue;
      XWindowAttributes a{};
      found = cls == hint.res_class && XGetWindowAttributes(d_, children[i], &a) && a.map_state == IsViewable;
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
    if (children) XFree(children);
    return found;
  }

 private:
  Display* d_;
};

class X11Components : public testing::Test {
 protected:
  void SetUp() override {
    // As in the agent, whose entry point ignores SIGPIPE: writing to a vanished server fails.
    std::signal(SIGPIPE, SIG_IGN);
    base::SetLogOutputs({lines_, base::StderrOutput()});
  }
  void TearDown() override { base::SetLogOutputs({base::StderrOutput()}); }

  std::shared_ptr<testsupport::LogLines> lines_ = std::make_shared<testsupport::LogLines>();
};

TEST_F(X11Components, ErrorOnAConnectionNoComponentOwnsIsLoggedOnceAndIgnored) {
  testsupport::Xvfb x(320, 200);
  ASSERT_TRUE(x.ok());
  // Every backend with its own connection, in the order the agent starts them.
  auto cb = clipboard::Create({.display = x.name()});
  ASSERT_TRUE(cb->WriteText("kept").has_value());
  auto cap = capture::x11::Open(x.name(), "");
  ASSERT_TRUE(cap) << cap.error().Message();
  auto inj = input::Injector::New(input::BackendOptions{.display = x.name()});
  ASSERT_TRUE(inj) << inj.error().Message();
  (*inj)->SetTarget(0, 0, 320, 200);
  auto banner = banner::Start(x.name());
  ASSERT_NE(banner, nullptr);

  Client other(x.name());
  ASSERT_NE(other.get(), nullptr);
  other.ProvokeBadWindow();
  other.ProvokeBadWindow();
  EXPECT_EQ(lines_->Count("x11: ignored X error 3 (BadWindow"), 1) << lines_->Text();

  // Every component goes on working.
  auto text = cb->ReadText();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "kept");
  auto first = (*cap)->Next(2s);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_TRUE(*first);
  (*inj)->Move(0.5, 0.25);
  EXPECT_TRUE(Eventually([&] { return other.Pointer() == std::make_pair(160, 50); }));
  banner::Show(banner.get());
  EXPECT_TRUE(Eventually([&] { return other.ViewableWindowOfClass("KestrelvaneSessionBanner"); }));
  (*inj)->Close();
  (*cap)->Close();
}

TEST_F(X11Components, LostServerEndsOnlyTheWorkOnIt) {
  auto lost = std::make_unique<testsupport::Xvfb>(320, 200);
  testsupport::Xvfb kept(320, 200);
  ASSERT_TRUE(lost->ok());
  ASSERT_TRUE(kept.ok());

  // Input and a clipboard on the server that goes away...
  auto inj = input::Injector::New(input::BackendOptions{.display = lost->name()});
  ASSERT_TRUE(inj) << inj.error().Message();
  (*inj)->SetTarget(0, 0, 320, 200);
  auto lostCb = clipboard::Create({.display = lost->name()});
  ASSERT_TRUE(lostCb->WriteText("lost").has_value());
  // ... capture, the banner and another clipboard on the one that stays.
  auto cap = capture::x11::Open(kept.name(), "");
  ASSERT_TRUE(cap) << cap.error().Message();
  auto banner = banner::Start(kept.name());
  ASSERT_NE(banner, nullptr);
  auto keptCb = clipboard::Create({.display = kept.name()});
  ASSERT_TRUE(keptCb->WriteText("kept").has_value());

  lost.reset();
  (*inj)->Move(0.5, 0.5);
  EXPECT_TRUE(Eventually([&] { return lines_->Count("input: XTest input was refused") == 1; })) << lines_->Text();
  EXPECT_TRUE(Eventually([&] { return !lostCb->ReadText().has_value(); }));

  Client other(kept.name());
  ASSERT_NE(other.get(), nullptr);
  auto first = (*cap)->Next(2s);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_TRUE(*first);
  other.Fill(0, 0, 10, 10, 0xff0000);
  auto next = (*cap)->Next(2s);
  ASSERT_TRUE(next.has_value()) << next.error().Message();
  EXPECT_TRUE(*next);
  ASSERT_TRUE(keptCb->WriteText("still here").has_value());
  auto text = keptCb->ReadText();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "still here");
  banner::Show(banner.get());
  EXPECT_TRUE(Eventually([&] { return other.ViewableWindowOfClass("KestrelvaneSessionBanner"); }));
  EXPECT_EQ(lines_->Count("banner: the X connection was lost"), 0);
  (*inj)->Close();
  (*cap)->Close();
}

}  // namespace
