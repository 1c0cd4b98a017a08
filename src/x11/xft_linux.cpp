/*
 * Sets a display's Xft default to keep no unreferenced fonts, and provides one recursive lock that
 * its holder may take again.
 */
#include "x11/xft.h"

#include <X11/Xft/Xft.h>

namespace x11 {

void FreeXftFontsWhenClosed(_XDisplay* dpy) {
  FcPattern* defaults = FcPatternCreate();
  if (!defaults) return;
  FcPatternAddInteger(defaults, XFT_MAX_UNREF_FONTS, 0);
  XftDefaultSet(dpy, defaults);  // takes the pattern
}

std::recursive_mutex& XftMutex() {
  static std::recursive_mutex mu;
  return mu;
}

}  // namespace x11
