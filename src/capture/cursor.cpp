/*
 * Converts pointer pictures from premultiplied ARGB, from a pair of bit masks, or from BGRA with a
 * mask into tightly packed straight RGBA. The two conversions that take masks start from a zeroed
 * buffer and write just the pixels that show, so the rest stay transparent black. Callers must
 * pass buffers that cover the full width and height.
 */
#include "capture/cursor.h"

namespace capture {

namespace {

// The leftmost pixel is the highest bit: x = 10 reads byte 1 of the row, shifted right by 5.
bool bit(const uint8_t* rows, int stride, int x, int y) {
  return (rows[static_cast<size_t>(y) * stride + x / 8] >> (7 - x % 8)) & 1;
}

void put(std::vector<uint8_t>& out, size_t i, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  out[i * 4] = r;
  out[i * 4 + 1] = g;
  out[i * 4 + 2] = b;
  out[i * 4 + 3] = a;
}

}  // namespace

std::vector<uint8_t> rgbaFromPremultipliedARGB(const uint32_t* argb, int w, int h) {
  const size_t n = static_cast<size_t>(w) * h;
  std::vector<uint8_t> out(n * 4);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t p = argb[i];
    const uint32_t a = p >> 24;
    auto straight = [a](uint32_t c) -> uint8_t {
      if (a == 0) return 0;
      // Undoes the multiplication by alpha, with a / 2 added to round to nearest: c = 64 at a =
      // 128 gives 128. A colour above its alpha would exceed 255, hence the clamp.
      const uint32_t v = (c * 255 + a / 2) / a;
      return static_cast<uint8_t>(v > 255 ? 255 : v);
    };
    put(out, i, straight((p >> 16) & 0xFF), straight((p >> 8) & 0xFF), straight(p & 0xFF), static_cast<uint8_t>(a));
  }
  return out;
}

std::vector<uint8_t> rgbaFromMasks(const uint8_t* andMask, const uint8_t* xorMask, int w, int h, int stride) {
  std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4);
  // Remembers the inverting pixels apart, because in out they look the same as plain black ones.
  std::vector<uint8_t> invert(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t i = static_cast<size_t>(y) * w + x;
      const bool a = bit(andMask, stride, x, y), o = bit(xorMask, stride, x, y);
      if (!a) {
        const uint8_t v = o ? 255 : 0;
        put(out, i, v, v, v, 255);
      } else if (o) {
        invert[i] = 1;
        put(out, i, 0, 0, 0, 255);
      }
    }
  }
  // The rim of inverting pixels: their transparent neighbours turn white.
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t i = static_cast<size_t>(y) * w + x;
      // Only transparent pixels can join the rim. The neighbours are looked up in invert, not in
      // out, so fresh white does not spread and the rim stays one pixel wide.
      if (out[i * 4 + 3]) continue;
      bool near = false;
      for (int dy = -1; dy <= 1 && !near; ++dy)
        for (int dx = -1; dx <= 1 && !near; ++dx) {
          const int nx = x + dx, ny = y + dy;
          if (nx >= 0 && ny >= 0 && nx < w && ny < h && invert[static_cast<size_t>(ny) * w + nx]) near = true;
        }
      if (near) put(out, i, 255, 255, 255, 255);
    }
  }
  return out;
}

std::vector<uint8_t> rgbaFromBGRA(const uint8_t* bgra, const uint8_t* andMask, int w, int h, int maskStride) {
  const size_t n = static_cast<size_t>(w) * h;
  bool anyAlpha = false;
  // Settled for the whole picture: a single pixel with alpha makes every alpha byte count and the
  // mask is ignored.
  for (size_t i = 0; i < n && !anyAlpha; ++i) anyAlpha = bgra[i * 4 + 3] != 0;
  std::vector<uint8_t> out(n * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t i = static_cast<size_t>(y) * w + x;
      const uint8_t* p = bgra + i * 4;
      // With neither alpha nor a mask, each pixel is opaque.
      const uint8_t a = anyAlpha ? p[3] : (andMask && bit(andMask, maskStride, x, y) ? 0 : 255);
      if (a) put(out, i, p[2], p[1], p[0], a);
    }
  }
  return out;
}

}  // namespace capture
