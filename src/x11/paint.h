// Small drawing helpers for the agent's own X11 windows (the banner, the quick-support window).
#pragma once

struct _XDisplay;
typedef struct _XGC* GC;

namespace x11 {

// The DPI the desktop asked for through the Xft.dpi resource, or 0.
double XftDPI(_XDisplay* dpy);

// Fills the rectangle [left, right) × [top, bottom) with corners rounded to the diameter (cut
// to the rectangle's size; below 2 the corners stay square), in the GC's foreground colour.
void FillRoundRect(_XDisplay* dpy, unsigned long drawable, GC gc, int left, int top, int right, int bottom,
                   int diameter);

}  // namespace x11
