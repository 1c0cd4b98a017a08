// The X11 backend against a private Xvfb: pixels drawn with Xlib come back in the frame, a still
// screen gives no image, XRandR monitors are listed and opened, and a changed monitor is a lost
// capture.
#include "capture/x11.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <memory>

#include "xvfb.h"

#include <X11/Xlib.h>

#undef Status

namespace capture {
namespace {

using namespace std::chrono_literals;

// An Xlib client of the test that paints the root window.
class Painter {
 public:
  explicit Painter(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
  ~Painter() {
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }
  // rgb: 0xRRGGBB on the 24-bit TrueColor visual.
  void Fill(int x, int y, int w, int h, unsigned long rgb) {
    Window root = DefaultRootWindow(d_);
    GC gc = XCreateGC(d_, root, 0, nullptr);
    XSetForeground(d_, gc, rgb);
    XFillRectangle(d_, root, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XFreeGC(d_, gc);
    XSync(d_, False);
  }

 private:
  ::Display* d_;
};

// B, G, R, A of the pixel at (x, y) of the frame.
std::array<uint8_t, 4> Pixel(const Frame& f, int x, int y) {
  const uint8_t* p = f.Pix.data() + static_cast<size_t>(y) * f.Stride + x * 4;
  return {p[0], p[1], p[2], p[3]};
}

std::array<uint8_t, 4> Bgra(unsigned long rgb) {
  return {static_cast<uint8_t>(rgb), static_cast<uint8_t>(rgb >> 8), static_cast<uint8_t>(rgb >> 16), 0xff};
}

TEST(X11Capture, FramesShowDrawnPixelsAndStillScreenGivesNothing) {
  testsupport::Xvfb x(320, 200);
  ASSERT_TRUE(x.ok());
  Painter paint(x.name());
  ASSERT_TRUE(paint.ok());
  paint.Fill(0, 0, 320, 200, 0x000000);
  paint.Fill(10, 20, 30, 40, 0xff0000);
  paint.Fill(100, 50, 5, 5, 0x00ff00);
  paint.Fill(319, 199, 1, 1, 0x123456);

  auto cap = x11::Open(x.name(), "");
  ASSERT_TRUE(cap) << cap.error().Message();
  Capturer& c = **cap;
  EXPECT_EQ(c.Bounds(), (Rect{0, 0, 320, 200}));
  EXPECT_FALSE(c.Rotated());
  const Frame& f = c.Frame();
  ASSERT_EQ(f.Width, 320);
  ASSERT_EQ(f.Height, 200);
  ASSERT_EQ(f.Stride, 320 * 4);
  ASSERT_EQ(f.Pix.size(), 320u * 200 * 4);
  const uint8_t* buffer = f.Pix.data();

  auto got = c.Next(1s);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(*got);
  struct Probe {
    int x, y;
    unsigned long rgb;
  } probes[] = {{10, 20, 0xff0000}, {39, 59, 0xff0000}, {40, 20, 0}, {9, 20, 0}, {10, 60, 0},
                {100, 50, 0x00ff00}, {104, 54, 0x00ff00}, {105, 54, 0}, {319, 199, 0x123456}, {0, 0, 0}};
  for (const auto& p : probes) EXPECT_EQ(Pixel(f, p.x, p.y), Bgra(p.rgb)) << p.x << "," << p.y;

  // Nothing changed: no image within the time-out, and the wait took about the time-out.
  auto start = std::chrono::steady_clock::now();
  got = c.Next(150ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(*got);
  EXPECT_GE(took, 140ms);
  EXPECT_EQ(Pixel(f, 10, 20), Bgra(0xff0000));

  // A change shows in the next image, in the same buffer.
  paint.Fill(10, 20, 30, 40, 0x0000ff);
  got = c.Next(std::chrono::nanoseconds::max());  // returns as soon as the change is seen
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(*got);
  EXPECT_EQ(Pixel(f, 10, 20), Bgra(0x0000ff));
  EXPECT_EQ(Pixel(f, 100, 50), Bgra(0x00ff00));
  EXPECT_EQ(f.Pix.data(), buffer);
  // Only the changed rows are taken again; the others keep what the screen shows.
  EXPECT_EQ(Pixel(f, 319, 199), Bgra(0x123456));
  EXPECT_EQ(Pixel(f, 0, 0), Bgra(0));
  paint.Fill(0, 199, 2, 1, 0xabcdef);
  paint.Fill(318, 0, 2, 1, 0x00ff00);
  got = c.Next(std::chrono::nanoseconds::max());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(*got);
  while (Pixel(f, 318, 0) != Bgra(0x00ff00) || Pixel(f, 0, 199) != Bgra(0xabcdef)) {
    // The two fills may come as two changes; a missed row would end here.
    got = c.Next(2s);
    ASSERT_TRUE(got && *got);
  }
  EXPECT_EQ(Pixel(f, 10, 20), Bgra(0x0000ff));
  EXPECT_EQ(Pixel(f, 100, 50), Bgra(0x00ff00));
  EXPECT_EQ(Pixel(f, 319, 199), Bgra(0x123456));
  EXPECT_EQ(Pixel(f, 317, 0), Bgra(0));
  got = c.Next(0ms);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);

  c.Close();
  c.Close();
  EXPECT_FALSE(c.Next(0ms));
}

// Two monitors side by side, the one at the origin defined second.
class X11Monitors : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x.ok());
    ASSERT_EQ(testsupport::RunWithDisplay(x.name(), "xrandr --setmonitor RIGHT 320/100x200/100+320+0 none"), 0);
    ASSERT_EQ(testsupport::RunWithDisplay(x.name(), "xrandr --setmonitor LEFT 320/100x200/100+0+0 screen"), 0);
  }
  testsupport::Xvfb x{640, 200};
};

TEST_F(X11Monitors, ListedPrimaryFirstAndOpenedByName) {
  auto list = x11::List(x.name());
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(*list, (std::vector<Display>{{"LEFT", 0, 0, 320, 200, true}, {"RIGHT", 320, 0, 320, 200, false}}));

  Painter paint(x.name());
  paint.Fill(0, 0, 320, 200, 0x101010);
  paint.Fill(320, 0, 320, 200, 0x202020);
  paint.Fill(330, 5, 10, 10, 0xabcdef);

  auto right = x11::Open(x.name(), "RIGHT");
  ASSERT_TRUE(right) << right.error().Message();
  EXPECT_EQ((*right)->Name(), "RIGHT");
  EXPECT_EQ((*right)->Bounds(), (Rect{320, 0, 320, 200}));
  auto got = (*right)->Next(1s);
  ASSERT_TRUE(got && *got);
  const Frame& f = (*right)->Frame();
  EXPECT_EQ(f.Width, 320);
  EXPECT_EQ(Pixel(f, 10, 5), Bgra(0xabcdef));
  EXPECT_EQ(Pixel(f, 9, 5), Bgra(0x202020));

  // Drawing on the other monitor is no new image for this one.
  paint.Fill(0, 0, 50, 50, 0xffffff);
  got = (*right)->Next(200ms);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);

  for (const std::string name : {"", "NOSUCH", "right"}) {
    auto cap = x11::Open(x.name(), name);
    ASSERT_TRUE(cap) << cap.error().Message();
    EXPECT_EQ((*cap)->Name(), "LEFT") << "asked for \"" << name << "\"";
  }
}

TEST_F(X11Monitors, ChangedMonitorIsAccessLost) {
  auto cap = x11::Open(x.name(), "RIGHT");
  ASSERT_TRUE(cap) << cap.error().Message();
  auto got = (*cap)->Next(1s);
  ASSERT_TRUE(got && *got);

  ASSERT_EQ(testsupport::RunWithDisplay(x.name(), "xrandr --delmonitor RIGHT"), 0);
  ASSERT_EQ(testsupport::RunWithDisplay(x.name(), "xrandr --setmonitor RIGHT 200/100x200/100+320+0 none"), 0);
  got = (*cap)->Next(1s);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrAccessLost)) << got.error().Message();
  EXPECT_EQ(got.error().Message(), "desktop duplication access lost");
  // It stays lost; a new capturer sees the new size.
  EXPECT_TRUE(base::Is((*cap)->Next(0ms).error(), ErrAccessLost));
  (*cap)->Close();
  auto again = x11::Open(x.name(), "RIGHT");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ((*again)->Frame().Width, 200);
}

TEST(X11Capture, LostServerIsAccessLostAndTheProcessGoesOn) {
  // As in the agent, whose entry point ignores SIGPIPE: writing to a vanished server fails.
  std::signal(SIGPIPE, SIG_IGN);
  auto x = std::make_unique<testsupport::Xvfb>(320, 200);
  ASSERT_TRUE(x->ok());
  auto cap = x11::Open(x->name(), "");
  ASSERT_TRUE(cap) << cap.error().Message();
  auto got = (*cap)->Next(1s);
  ASSERT_TRUE(got && *got);
  x.reset();  // the user logged out
  got = (*cap)->Next(5s);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrAccessLost)) << got.error().Message();
  EXPECT_TRUE(base::Is((*cap)->Next(0ms).error(), ErrAccessLost));
  (*cap)->Close();
}

TEST(X11Capture, NoServer) {
  auto list = x11::List(":999");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), "cannot open X display \":999\"");
  EXPECT_FALSE(x11::Open(":999", ""));
}

}  // namespace
}  // namespace capture
