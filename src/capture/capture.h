// Screen capture: the list of displays and one capturer per open display.
//
// How the media loop uses it (one thread, which on Windows has COM initialised and has just
// followed the input desktop):
//
//   auto cap = capture::Open(name);            // the named display, else the primary one
//   if (!cap) { log cap.error(); back off; reopen; }
//   for (;;) {
//     auto got = (*cap)->Next(frameInterval);  // blocks at most about frameInterval
//     if (!got) {                              // ErrAccessLost: reopen silently; others: report
//       (*cap)->Close();                       // "capture", then reopen
//       break;
//     }
//     if (!*got) continue;                     // nothing new: the frame holds the previous image
//     const capture::Frame& f = (*cap)->Frame();  // BGRA, f.Stride == f.Width * 4
//     convert and encode f.Pix ...
//   }
//   input mapping uses (*cap)->Bounds();
//
// Every backend (dxgi_capturer_win.cpp with gdi_capturer_win.cpp as its fallback,
// x11_capturer_linux.cpp) provides List and Open below and a Capturer that keeps this contract:
//   * Open never returns a capturer together with an error. Candidates are tried in the order of
//     OrderCandidates (the named display, then those at the desktop origin, then the rest); the
//     errors of all failed candidates come back joined, one "name: cause" per line.
//   * Frame() is the capturer's own record: Width, Height and Stride (= Width * 4) are fixed for
//     its life and Pix (tightly packed B, G, R, A bytes, rows top to bottom) is allocated once at
//     open and overwritten by each new image. It is valid until the next Next or Close.
//   * Next(timeout) returns true when a new image is in the frame; false with no error when
//     nothing changed within the time-out or only the mouse pointer moved (no copy is made then);
//     ErrAccessLost when the display went away or changed size or mode (close and reopen); any
//     other error likewise leaves the capturer useless until it is closed.
//   * Close releases everything, may be called more than once, and only the first call acts.
//   * A capturer belongs to the thread that opened it. List may run on any thread.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/json.h"

namespace capture {

// One display of the computer. JSON keys: "name", "x", "y", "w", "h", "primary".
struct Display {
  std::string Name;  // Windows: the GDI device name ("\\.\DISPLAY1"); X11: the monitor's name
  int X = 0;         // left edge in virtual-desktop coordinates
  int Y = 0;         // top edge
  int W = 0;
  int H = 0;
  bool Primary = false;  // at the desktop origin (X == 0 and Y == 0)

  bool operator==(const Display&) const = default;
};

// A display's rectangle in virtual-desktop coordinates.
struct Rect {
  int X = 0;
  int Y = 0;
  int W = 0;
  int H = 0;

  bool operator==(const Rect&) const = default;
};

// One picture: Height rows of Stride = Width * 4 bytes, pixels in the order B, G, R, A.
struct Frame {
  int Width = 0;
  int Height = 0;
  int Stride = 0;
  std::vector<uint8_t> Pix;
};

// The duplication of the display was lost (desktop switch, mode change, display gone): close
// the capturer and open a new one. Compare with base::Is.
extern const base::Error ErrAccessLost;

class Capturer {
 public:
  virtual ~Capturer() = default;

  // Waits up to timeout for a new image; see the contract above.
  virtual base::Result<bool> Next(std::chrono::nanoseconds timeout) = 0;
  virtual const capture::Frame& Frame() const = 0;
  virtual Rect Bounds() const = 0;
  // The display's name as List gives it; the Windows GDI fallback adds " (GDI)" (for the logs).
  virtual const std::string& Name() const = 0;
  // Windows: the output is rotated (anything but unspecified or identity). X11: always false,
  // since the server hands out the picture as shown.
  virtual bool Rotated() const = 0;
  virtual void Close() = 0;
};

// The displays attached to the desktop, primary ones first, otherwise in enumeration order.
base::Result<std::vector<Display>> List();

// Opens the display named name, or the best substitute (see OrderCandidates). name may be empty.
base::Result<std::unique_ptr<Capturer>> Open(const std::string& name);

// ---- Portable pieces shared by the backends (tested natively).

inline bool IsPrimary(int x, int y) { return x == 0 && y == 0; }

// Sorts stably so that primary displays come first.
void SortPrimaryFirst(std::vector<Display>& displays);

// The order in which Open tries the candidates: indices into candidates, stably sorted by score
// (0: Name equals name exactly and name is not empty; 1: at the origin; 2: the others).
std::vector<size_t> OrderCandidates(const std::vector<Display>& candidates, const std::string& name);

// Tries open(i) for each candidate in OrderCandidates order and returns the first success. With
// no candidate: "no display is attached to the desktop". All failed: the failures as
// "<name>: <cause>", joined by line feeds in the order tried.
template <class Open>
base::Result<std::unique_ptr<Capturer>> OpenBest(const std::vector<Display>& candidates, const std::string& name,
                                                 Open open) {
  if (candidates.empty()) return base::Fail("no display is attached to the desktop");
  std::vector<base::Error> errs;
  for (size_t i : OrderCandidates(candidates, name)) {
    base::Result<std::unique_ptr<Capturer>> c = open(i);
    if (c) return c;
    errs.push_back(c.error().Wrap(candidates[i].Name));
  }
  return base::Fail(base::Error::Join(errs));
}

// Copies height rows of width * 4 bytes from src (rows srcPitch bytes apart) into dst (rows
// width * 4 bytes apart): the padding at the ends of the source rows is dropped.
void CopyRows(uint8_t* dst, const uint8_t* src, int width, int height, size_t srcPitch);

// Whole milliseconds of a time-out for the system waits, remainder dropped, clamped to the
// 32-bit range (a negative time-out is 0).
uint32_t TimeoutMillis(std::chrono::nanoseconds timeout);

base::Json ToJson(const Display& d);

// Capture on change. A screen that changes at a steady pace (a video, a scrolling text, an
// animation) and whose last change is already a good part of that pace old will change again
// soon: waiting for that change gives a picture newer by about the wait. gaps are the times
// between the last changes, oldest first; age is the time since the last change. The result is
// how long to wait for the next change (zero: take the picture now). The pace is steady when
// there are at least kSteadyGaps gaps, all within 1.5x of each other and none over 100 ms; the
// wait is asked for once the last change is a quarter of the pace old, and ends 2 ms after the
// next change is due.
inline constexpr size_t kSteadyGaps = 4;
std::chrono::nanoseconds WaitForNextChange(std::span<const std::chrono::nanoseconds> gaps, std::chrono::nanoseconds age);

// Whether a grant the person at the computer gives for the screen is kept for later runs (the
// Wayland portal's restore token); quick support turns it off, so it asks every time. Nothing
// else asks on the other platforms.
void SetRememberGrant(bool remember);
bool RememberGrant();

}  // namespace capture
