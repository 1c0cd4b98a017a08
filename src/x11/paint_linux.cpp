/*
 * Reads the desktop's DPI from the X resource string, and fills rounded rectangles with core X
 * requests: two overlapping bars form a cross and four full circles cover its corners.
 */
#include "x11/paint.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include <X11/Xlib.h>

namespace x11 {

double XftDPI(Display* dpy) {
  const char* rm = XResourceManagerString(dpy);
  if (!rm) return 0;
  std::string_view all(rm);
  for (size_t pos = 0; pos < all.size();) {
    size_t end = all.find('\n', pos);
    if (end == std::string_view::npos) end = all.size();
    std::string_view line = all.substr(pos, end - pos);
    pos = end + 1;
    constexpr std::string_view kKey = "Xft.dpi:";
    if (line.substr(0, kKey.size()) != kKey) continue;
    std::string value(line.substr(kKey.size()));
    char* stop = nullptr;
    double dpi = std::strtod(value.c_str(), &stop);
    // stop stays at the start when no number was read, as for an empty value; the search then goes
    // on to later lines.
    if (stop != value.c_str()) return dpi;
  }
  return 0;
}

void FillRoundRect(Display* dpy, unsigned long drawable, GC gc, int left, int top, int right, int bottom,
                   int diameter) {
  const int w = right - left, h = bottom - top;
  if (w <= 0 || h <= 0) return;
  const int dm = std::min({diameter, w, h});
  const auto u = [](int v) { return static_cast<unsigned>(v); };
  const Drawable d = drawable;
  if (dm < 2) {
    XFillRectangle(dpy, d, gc, left, top, u(w), u(h));
    return;
  }
  // For 100 by 40 with diameter 12, r is 6: the bars are 88 by 40 and 100 by 28, leaving four 6 by
  // 6 corners to the circles.
  const int r = dm / 2;
  XFillRectangle(dpy, d, gc, left + r, top, u(w - 2 * r), u(h));
  XFillRectangle(dpy, d, gc, left, top + r, u(w), u(h - 2 * r));
  // X measures arc angles in 64ths of a degree.
  const int full = 360 * 64;
  XFillArc(dpy, d, gc, left, top, u(dm), u(dm), 0, full);
  XFillArc(dpy, d, gc, right - dm, top, u(dm), u(dm), 0, full);
  XFillArc(dpy, d, gc, left, bottom - dm, u(dm), u(dm), 0, full);
  XFillArc(dpy, d, gc, right - dm, bottom - dm, u(dm), u(dm), 0, full);
}

}  // namespace x11
