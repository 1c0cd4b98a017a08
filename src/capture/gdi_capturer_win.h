// Screen capture through GDI: the fallback where desktop duplication cannot be had (virtual
// machines without a graphics driver, some remote sessions, Wine). Windows only; the public
// interface is capture.h, whose Open picks this backend when duplication fails for any reason but
// a refused duplication (a secure desktop is showing).
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>

#include "capture/capture.h"

namespace capture::gdi {

// The displays as GDI enumerates them (EnumDisplayMonitors), primary ones first.
std::vector<Display> List();

// One display copied with BitBlt from the screen into a top-down 32-bit DIB section. GDI tells
// nothing about changes: Next copies the screen, compares it with the last image and, while it is
// the same, copies again every kPoll until the time-out. Name() is the display's name with " (GDI)"
// added, which is how the capture log line tells this backend apart.
class GdiCapturer final : public Capturer {
 public:
  static constexpr std::chrono::milliseconds kPoll{10};

  explicit GdiCapturer(const Display& d);
  ~GdiCapturer() override { Close(); }

  // DIB section and a first copy of the screen (so a screen that cannot be read fails Open).
  base::Status Init();

  base::Result<bool> Next(std::chrono::nanoseconds timeout) override;
  const capture::Frame& Frame() const override { return frame_; }
  Rect Bounds() const override { return bounds_; }
  const std::string& Name() const override { return name_; }
  bool Rotated() const override { return false; }
  void Close() override;

 private:
  // Copies the screen into the DIB section; ErrAccessLost when the display changed or is gone,
  // or the screen cannot be read (the thread's desktop is no longer the input desktop).
  base::Status grab();

  std::string display_;  // the GDI device name
  std::string name_;
  Rect bounds_;
  capture::Frame frame_;
  HDC mem_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ old_ = nullptr;
  uint8_t* bits_ = nullptr;
  bool first_ = true;
  std::atomic<bool> closed_{false};
};

// Opens the display named name, or the best substitute (OrderCandidates), through GDI.
base::Result<std::unique_ptr<Capturer>> Open(const std::string& name);

}  // namespace capture::gdi
