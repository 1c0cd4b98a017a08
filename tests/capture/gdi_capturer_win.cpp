// The GDI fallback, for real under Wine (which has no desktop duplication): the public Open ends
// up here, and the capturer must see what a window paints on the screen.
#include "capture/gdi_capturer_win.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace capture {
namespace {

using namespace std::chrono_literals;

// A borderless window of one colour, painted by its class brush.
class ColourWindow {
 public:
  ColourWindow(RECT r, COLORREF colour) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"KvGdiCaptureTest";
    RegisterClassW(&wc);
    w_ = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"capture test", WS_POPUP, r.left, r.top,
                         r.right - r.left, r.bottom - r.top, nullptr, nullptr, wc.hInstance, nullptr);
    Paint(colour);
    ShowWindow(w_, SW_SHOWNOACTIVATE);
    UpdateWindow(w_);
  }
  ~ColourWindow() {
    DestroyWindow(w_);
    for (HBRUSH b : brushes_) DeleteObject(b);
  }
  void Paint(COLORREF colour) {
    brushes_.push_back(CreateSolidBrush(colour));
    SetClassLongPtrW(w_, GCLP_HBRBACKGROUND, reinterpret_cast<LONG_PTR>(brushes_.back()));
    InvalidateRect(w_, nullptr, TRUE);
    UpdateWindow(w_);
    pump();
  }
  static void pump() {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
  }

 private:
  HWND w_ = nullptr;
  std::vector<HBRUSH> brushes_;
};

// The B, G, R bytes of the frame at (x, y).
COLORREF pixel(const Frame& f, int x, int y) {
  const uint8_t* p = f.Pix.data() + static_cast<size_t>(y) * f.Stride + static_cast<size_t>(x) * 4;
  return RGB(p[2], p[1], p[0]);
}

// Calls Next until the frame shows want at (x, y), for up to five seconds.
::testing::AssertionResult showsSoon(Capturer& cap, int x, int y, COLORREF want) {
  COLORREF seen = 0;
  for (int i = 0; i < 50; ++i) {
    ColourWindow::pump();
    auto got = cap.Next(100ms);
    if (!got) return ::testing::AssertionFailure() << got.error().Message();
    seen = pixel(cap.Frame(), x, y);
    if (seen == want) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << std::hex << "pixel 0x" << seen << ", want 0x" << want;
}

TEST(GdiWine, OpenCapturesThroughGdiWhenDuplicationIsMissing) {
  auto displays = List();
  ASSERT_TRUE(displays) << displays.error().Message();
  ASSERT_FALSE(displays->empty());
  const Display& primary = displays->front();
  EXPECT_EQ(gdi::List(), *displays);

  ColourWindow win(RECT{40, 40, 240, 160}, RGB(0x10, 0x80, 0xF0));
  auto cap = Open("");
  ASSERT_TRUE(cap) << cap.error().Message();
  Capturer& c = **cap;
  EXPECT_EQ(c.Name(), primary.Name + " (GDI)");
  EXPECT_EQ(c.Bounds(), (Rect{primary.X, primary.Y, primary.W, primary.H}));
  EXPECT_FALSE(c.Rotated());
  const Frame& f = c.Frame();
  EXPECT_EQ(f.Width, primary.W);
  EXPECT_EQ(f.Height, primary.H);
  EXPECT_EQ(f.Stride, f.Width * 4);
  EXPECT_EQ(f.Pix.size(), static_cast<size_t>(f.Stride) * f.Height);
  const uint8_t* pix = f.Pix.data();

  EXPECT_TRUE(showsSoon(c, 140, 100, RGB(0x10, 0x80, 0xF0)));
  win.Paint(RGB(0xE0, 0x30, 0x20));
  EXPECT_TRUE(showsSoon(c, 140, 100, RGB(0xE0, 0x30, 0x20)));
  EXPECT_EQ(f.Pix.data(), pix) << "the frame's buffer is made once";

  // A screen that stays the same gives no new image (this test runs alone on the Wine desktop).
  auto got = c.Next(60ms);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(*got);

  c.Close();
  c.Close();
  auto closed = c.Next(10ms);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "the capturer is closed");
}

TEST(GdiWine, ADisplayThatIsNotThereAnyMoreIsLostAccess) {
  auto displays = gdi::List();
  ASSERT_FALSE(displays.empty());
  Display moved = displays.front();
  moved.W -= 2;  // as if the mode had changed since the capturer opened
  gdi::GdiCapturer cap(moved);
  ASSERT_TRUE(cap.Init());
  auto got = cap.Next(10ms);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrAccessLost)) << got.error().Message();
}

}  // namespace
}  // namespace capture
