// The pointer on Windows: GetCursorInfo gives the position, the visibility and the cursor's
// handle; a new handle's bitmaps (GetIconInfo, GetDIBits) give its shape. This serves desktop
// duplication and GDI capture alike, on whichever desktop the calling thread is attached to.
#include "capture/cursor.h"

#include <windows.h>

#include <optional>

namespace capture {
namespace {

// The rows of a bitmap as a top-down DIB with the given bits per pixel; empty on failure.
std::vector<uint8_t> bitmapRows(HDC dc, HBITMAP bmp, int w, int h, int bits) {
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi.bmiHeader.biWidth = w;
  bi.bmiHeader.biHeight = -h;  // top-down
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = static_cast<WORD>(bits);
  bi.bmiHeader.biCompression = BI_RGB;
  const size_t stride = ((static_cast<size_t>(w) * bits + 31) / 32) * 4;
  // Room for a 1-bit bitmap's colour table after the header.
  struct {
    BITMAPINFO info;
    RGBQUAD more[2];
  } full{};
  full.info = bi;
  std::vector<uint8_t> rows(stride * h);
  if (GetDIBits(dc, bmp, 0, static_cast<UINT>(h), rows.data(), &full.info, DIB_RGB_COLORS) != h) return {};
  return rows;
}

class winCursor final : public CursorSource {
 public:
  base::Result<CursorSample> Sample() override {
    CURSORINFO ci{};
    ci.cbSize = sizeof ci;
    if (!GetCursorInfo(&ci)) return CursorSample{};  // another desktop (e.g. the secure one)
    CursorSample s;
    s.X = ci.ptScreenPos.x;
    s.Y = ci.ptScreenPos.y;
    if (!(ci.flags & CURSOR_SHOWING) || !ci.hCursor) {
      return s;
    }
    if (ci.hCursor != last_) {
      last_ = ci.hCursor;
      shape_ = shapeOf(ci.hCursor);
      s.ShapeChanged = true;
      s.Image = shape_ ? *shape_ : CursorImage{};
    }
    s.Visible = shape_.has_value();
    return s;
  }

 private:
  static std::optional<CursorImage> shapeOf(HCURSOR cur) {
    ICONINFO ii{};
    if (!GetIconInfo(cur, &ii)) return std::nullopt;
    std::optional<CursorImage> out;
    HDC dc = GetDC(nullptr);
    BITMAP bm{};
    if (dc && ii.hbmMask && GetObjectW(ii.hbmMask, sizeof bm, &bm)) {
      const int w = bm.bmWidth;
      // A monochrome cursor's mask holds the AND mask over the XOR mask.
      const int h = ii.hbmColor ? bm.bmHeight : bm.bmHeight / 2;
      const int maskStride = ((w + 31) / 32) * 4;
      if (w > 0 && h > 0 && w <= kMaxCursorSide && h <= kMaxCursorSide) {
        std::vector<uint8_t> mask = bitmapRows(dc, ii.hbmMask, w, bm.bmHeight, 1);
        if (!mask.empty()) {
          std::vector<uint8_t> rgba;
          if (ii.hbmColor) {
            std::vector<uint8_t> color = bitmapRows(dc, ii.hbmColor, w, h, 32);
            if (!color.empty()) rgba = rgbaFromBGRA(color.data(), mask.data(), w, h, maskStride);
          } else {
            rgba = rgbaFromMasks(mask.data(), mask.data() + static_cast<size_t>(maskStride) * h, w, h, maskStride);
          }
          if (!rgba.empty())
            out = CursorImage{w, h, static_cast<int>(ii.xHotspot), static_cast<int>(ii.yHotspot), std::move(rgba)};
        }
      }
    }
    if (dc) ReleaseDC(nullptr, dc);
    if (ii.hbmMask) DeleteObject(ii.hbmMask);
    if (ii.hbmColor) DeleteObject(ii.hbmColor);
    return out;
  }

  HCURSOR last_ = nullptr;
  std::optional<CursorImage> shape_;
};

}  // namespace

base::Result<std::unique_ptr<CursorSource>> OpenCursor() {
  return std::unique_ptr<CursorSource>(std::make_unique<winCursor>());
}

}  // namespace capture
