// The pointer as the person at the computer sees it: where it is and what it looks like. X11
// reads it through XFixes (cursor-change events, the cursor image); Windows through
// GetCursorInfo and the cursor's bitmaps, which serve desktop duplication and GDI capture alike.
// The conversions of the platforms' pointer formats to straight RGBA are portable and tested
// natively.
//
// Threads: a CursorSource belongs to the thread that opened it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/errors.h"

namespace capture {

// Shapes larger than this on either side are not passed on (the pointer is then not shown).
inline constexpr int kMaxCursorSide = 256;

struct CursorImage {
  int W = 0, H = 0;
  int HotX = 0, HotY = 0;     // the point that clicks, from the top left corner
  std::vector<uint8_t> RGBA;  // W × H × 4 bytes, straight alpha, top row first

  bool operator==(const CursorImage&) const = default;
};

struct CursorSample {
  bool Visible = false;       // hidden (e.g. while typing) or a shape too large to pass on
  int X = 0, Y = 0;           // the hot spot in virtual-desktop coordinates
  bool ShapeChanged = false;  // Image holds the new shape; true in the first visible sample
  CursorImage Image;
};

class CursorSource {
 public:
  virtual ~CursorSource() = default;
  // The pointer now. An error means the source is lost (the display went away).
  virtual base::Result<CursorSample> Sample() = 0;
};

// The platform's source for the desktop this process shows.
base::Result<std::unique_ptr<CursorSource>> OpenCursor();

// ---- conversions (portable)

// X11's premultiplied ARGB (one pixel in the low 32 bits of each value) to straight RGBA.
std::vector<uint8_t> rgbaFromPremultipliedARGB(const uint32_t* argb, int w, int h);
// A monochrome pointer: an AND mask over an XOR mask, 1 bit a pixel, top-down rows of stride
// bytes, the most significant bit first. AND 1 XOR 0 is transparent; AND 0 gives black (XOR 0)
// or white (XOR 1); AND 1 XOR 1 inverts the screen, shown as black with a white rim so that it
// stays visible on any background.
std::vector<uint8_t> rgbaFromMasks(const uint8_t* andMask, const uint8_t* xorMask, int w, int h, int stride);
// A colour pointer: 32-bit BGRA rows (top-down) and its AND mask. When no pixel has alpha the
// AND mask decides (0: opaque, 1: transparent).
std::vector<uint8_t> rgbaFromBGRA(const uint8_t* bgra, const uint8_t* andMask, int w, int h, int maskStride);

}  // namespace capture
