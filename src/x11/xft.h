// Xft on connections that close while the process goes on (Linux only).
//
// Xft keeps the fonts a program closed in a cache of the connection and frees them only from its
// close-display hook. Freeing them there leaves state of the render library behind for the
// connection's address, and the next connection that happens to get the same address (a banner
// of the next session, the next question window) then fails with protocol errors or aborts
// inside Xlib ("Extra reply data still left in queue"). Call this once on a connection before
// opening fonts on it: fonts are then freed when they are closed, while the connection is whole.
#pragma once

struct _XDisplay;

namespace x11 {

void FreeXftFontsWhenClosed(_XDisplay* dpy);

}  // namespace x11
