// The pointer on X11: XFixes tells when the cursor changes and gives its image; between changes
// only the position is asked for.
#include "capture/cursor.h"
#include "desktop/backend.h"
#include "base/log.h"
#include "x11/connection.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#undef Status

namespace capture {
namespace {

class x11Cursor final : public CursorSource {
 public:
  x11Cursor(std::unique_ptr<x11::Connection> c, int eventBase) : c_(std::move(c)), eventBase_(eventBase) {
    ::Display* d = c_->Get();
    XFixesSelectCursorInput(d, DefaultRootWindow(d), XFixesDisplayCursorNotifyMask);
    XFlush(d);
  }

  base::Result<CursorSample> Sample() override {
    if (c_->Lost()) return base::Fail("cursor: the X display was lost");
    ::Display* d = c_->Get();
    bool changed = first_;
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == eventBase_ + XFixesCursorNotify) changed = true;
    }
    CursorSample s;
    XFixesCursorImage* img = changed ? XFixesGetCursorImage(d) : nullptr;
    if (changed && !img) {
      // The server could not give the image this time (the cursor was being replaced): keep
      // the shape known so far and ask again on the next sample.
      first_ = true;
      if (c_->Lost()) return base::Fail("cursor: the X display was lost");
      if (int code = c_->TakeError(); code && !told_) {
        told_ = true;
        base::Logf("remote pointer: X error %d reading the cursor image", code);
      }
    }
    if (img) {
      first_ = false;
      s.X = img->x;
      s.Y = img->y;
      s.ShapeChanged = true;
      const int w = img->width, h = img->height;
      if (w > 0 && h > 0 && w <= kMaxCursorSide && h <= kMaxCursorSide) {
        // The pixels are unsigned longs (64 bits on 64-bit systems) with ARGB in the low 32 bits.
        std::vector<uint32_t> argb(static_cast<size_t>(w) * h);
        for (size_t i = 0; i < argb.size(); ++i) argb[i] = static_cast<uint32_t>(img->pixels[i]);
        s.Image = CursorImage{w, h, img->xhot, img->yhot, rgbaFromPremultipliedARGB(argb.data(), w, h)};
        visibleShape_ = true;
      } else {
        visibleShape_ = false;
      }
      clear_ = true;
      if (visibleShape_)
        for (size_t i = 0; i < s.Image.RGBA.size(); i += 4)
          if (s.Image.RGBA[i + 3]) { clear_ = false; break; }
      XFree(img);
    } else {
      Window root, child;
      int rx = 0, ry = 0, wx = 0, wy = 0;
      unsigned int mask = 0;
      if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask))
        return CursorSample{};  // on another screen of the display
      s.X = rx;
      s.Y = ry;
    }
    // A fully transparent cursor is how X11 applications hide the pointer.
    s.Visible = visibleShape_ && !clear_;
    return s;
  }

 private:
  std::unique_ptr<x11::Connection> c_;
  int eventBase_;
  bool first_ = true;
  bool visibleShape_ = false;
  bool clear_ = true;
  bool told_ = false;
};

}  // namespace

base::Result<std::unique_ptr<CursorSource>> OpenCursor() {
  // On Wayland the screen cast draws the pointer into the picture.
  if (desktop::ActiveBackend() == desktop::backend::wayland)
    return base::Fail("cursor: the pointer is part of the picture on Wayland");
  auto c = x11::Connection::Open("");
  if (!c) return base::Fail("cursor: cannot open the X display");
  int ev = 0, err = 0;
  if (!XFixesQueryExtension(c->Get(), &ev, &err)) return base::Fail("cursor: the X server has no XFixes");
  int major = 0, minor = 0;
  XFixesQueryVersion(c->Get(), &major, &minor);
  if (major < 2) return base::Fail("cursor: XFixes 2 or later is needed");
  return std::unique_ptr<CursorSource>(std::make_unique<x11Cursor>(std::move(c), ev));
}

}  // namespace capture
