// Saves the first top-level window of an X display whose class is CLASS as a PNG file.
//   kv_xshot :N CLASS out.png        exit status 0 when saved, 1 when not found or failed
#include <cstdio>
#include <string>
#include <vector>

#include "png.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s DISPLAY CLASS OUT.png\n", argv[0]);
    return 2;
  }
  Display* dpy = XOpenDisplay(argv[1]);
  if (!dpy) return 1;
  Window rootRet, parent, *children = nullptr;
  unsigned n = 0;
  Window found = 0;
  if (XQueryTree(dpy, DefaultRootWindow(dpy), &rootRet, &parent, &children, &n)) {
    for (unsigned i = 0; i < n && !found; i++) {
      XClassHint cls{};
      if (XGetClassHint(dpy, children[i], &cls)) {
        if (std::string(cls.res_class) == argv[2]) found = children[i];
        XFree(cls.res_name);
        XFree(cls.res_class);
      }
    }
    if (children) XFree(children);
  }
  int rc = 1;
  XWindowAttributes a{};
  if (found && XGetWindowAttributes(dpy, found, &a) && a.map_state == IsViewable) {
    if (XImage* img = XGetImage(dpy, found, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height),
                                AllPlanes, ZPixmap)) {
      std::vector<testsupport::RGB> px;
      for (int y = 0; y < a.height; y++)
        for (int x = 0; x < a.width; x++) {
          unsigned long v = XGetPixel(img, x, y);
          px.push_back({static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
        }
      XDestroyImage(img);
      if (testsupport::WritePNG(argv[3], a.width, a.height, px)) rc = 0;
    }
  }
  XCloseDisplay(dpy);
  return rc;
}
