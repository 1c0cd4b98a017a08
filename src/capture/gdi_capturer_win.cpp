// Screen capture on Windows through GDI (BitBlt from the screen), the fallback of desktop
// duplication.
#include "capture/gdi_capturer_win.h"

#include <cstring>
#include <string_view>
#include <thread>

#include "base/text.h"
#include "win/dll.h"

namespace capture::gdi {
namespace {

// Called by EnumDisplayMonitors once a monitor; param carries the address of List's vector. It
// returns TRUE even for a monitor it cannot describe, since FALSE would stop the enumeration.
BOOL CALLBACK addMonitor(HMONITOR monitor, HDC, LPRECT, LPARAM param) {
  MONITORINFOEXW mi{};
  // The size tells GetMonitorInfoW that this is the extended structure, with room for szDevice.
  mi.cbSize = sizeof(mi);
  if (!GetMonitorInfoW(monitor, &mi)) return TRUE;
  std::wstring_view name(mi.szDevice, std::size(mi.szDevice));
  name = name.substr(0, name.find(L'\0'));
  const RECT& r = mi.rcMonitor;
  reinterpret_cast<std::vector<Display>*>(param)->push_back(
      Display{base::Narrow(name), static_cast<int>(r.left), static_cast<int>(r.top),
              static_cast<int>(r.right - r.left), static_cast<int>(r.bottom - r.top), IsPrimary(r.left, r.top)});
  return TRUE;
}

}  // namespace

std::vector<Display> List() {
  std::vector<Display> out;
  EnumDisplayMonitors(nullptr, nullptr, addMonitor, reinterpret_cast<LPARAM>(&out));
  SortPrimaryFirst(out);
  return out;
}

// display_ keeps the bare name because Next looks it up in List; name_, with its suffix, would
// match no display there.
GdiCapturer::GdiCapturer(const Display& d)
    : display_(d.Name), name_(d.Name + " (GDI)"), bounds_{d.X, d.Y, d.W, d.H} {}

base::Status GdiCapturer::Init() {
  if (bounds_.W <= 0 || bounds_.H <= 0) return base::Fail(base::Errorf("bad display size %dx%d", bounds_.W, bounds_.H));
  HDC screen = GetDC(nullptr);
  if (!screen) return base::Fail(win::LastError().Wrap("GetDC"));
  mem_ = CreateCompatibleDC(screen);
  // The screen's context serves only as a model for the memory one; grab fetches a new one for
  // each copy.
  ReleaseDC(nullptr, screen);
  if (!mem_) return base::Fail(win::LastError().Wrap("CreateCompatibleDC"));

  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
  bi.bmiHeader.biWidth = bounds_.W;
  bi.bmiHeader.biHeight = -bounds_.H;  // top-down rows
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  bitmap_ = CreateDIBSection(mem_, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!bitmap_ || !bits) {
    // The error is taken before Close, whose own GDI calls could change the thread's last error.
    auto err = win::LastError().Wrap("CreateDIBSection");
    Close();
    return base::Fail(err);
  }
  bits_ = static_cast<uint8_t*>(bits);
  // The bitmap that was selected before is kept, as Close has to put it back.
  old_ = SelectObject(mem_, bitmap_);

  frame_.Width = bounds_.W;
  frame_.Height = bounds_.H;
  frame_.Stride = bounds_.W * 4;
  frame_.Pix.assign(static_cast<size_t>(frame_.Stride) * frame_.Height, 0);
  if (auto st = grab(); !st) {
    Close();
    return base::Fail(st.error().Wrap("BitBlt"));
  }
  return {};
}

base::Status GdiCapturer::grab() {
  HDC screen = GetDC(nullptr);
  if (!screen) return base::Fail(ErrAccessLost);
  // CAPTUREBLT takes layered windows along.
  BOOL ok = BitBlt(mem_, 0, 0, bounds_.W, bounds_.H, screen, bounds_.X, bounds_.Y, SRCCOPY | CAPTUREBLT);
  ReleaseDC(nullptr, screen);
  if (!ok) return base::Fail(ErrAccessLost);
  // GDI may batch drawing calls; the flush makes sure the copy has reached the DIB section before
  // bits_ is read directly.
  GdiFlush();
  return {};
}

base::Result<bool> GdiCapturer::Next(std::chrono::nanoseconds timeout) {
  if (!bits_) return base::Fail("the capturer is closed");
  // A display that moved, changed size or went away: reopen, as with duplication.
  bool same = false;
  // same stays false when the name is no longer listed, so a removed display ends here too. The
  // check runs once a call, not on each poll.
  for (const Display& d : List())
    if (d.Name == display_) same = Rect{d.X, d.Y, d.W, d.H} == bounds_;
  if (!same) return base::Fail(ErrAccessLost);

  const size_t size = frame_.Pix.size();
  // Fixed once, so time spent copying and comparing counts against the time-out.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (first_) {  // the copy Init made is the first image, whatever it shows
    first_ = false;
    std::memcpy(frame_.Pix.data(), bits_, size);
    return true;
  }
  for (;;) {
    if (auto st = grab(); !st) return base::Fail(st.error());
    if (std::memcmp(bits_, frame_.Pix.data(), size) != 0) {
      std::memcpy(frame_.Pix.data(), bits_, size);
      return true;
    }
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return false;
    // Never sleeps past the deadline: if copying took no time, 25 ms would be split into waits of
    // 10, 10 and 5. A time-out of zero still gets one copy and comparison.
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(left, kPoll));
  }
}

void GdiCapturer::Close() {
  if (closed_.exchange(true)) return;
  // A bitmap cannot be deleted while selected into a context, so the old one goes back in first,
  // then the bitmap and the context are deleted.
  if (mem_ && old_) SelectObject(mem_, old_);
  if (bitmap_) DeleteObject(bitmap_);
  if (mem_) DeleteDC(mem_);
  old_ = nullptr;
  bitmap_ = nullptr;
  mem_ = nullptr;
  bits_ = nullptr;
}

base::Result<std::unique_ptr<Capturer>> Open(const std::string& name) {
  // One snapshot serves both the choice and the lambda, so index i means the same display in each.
  const std::vector<Display> displays = List();
  return OpenBest(displays, name, [&](size_t i) -> base::Result<std::unique_ptr<Capturer>> {
    auto cap = std::make_unique<GdiCapturer>(displays[i]);
    if (auto st = cap->Init(); !st) return base::Fail(st.error());
    return std::unique_ptr<Capturer>(std::move(cap));
  });
}

}  // namespace capture::gdi
