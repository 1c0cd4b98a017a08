// Xft on connections that close while the process goes on (Linux only).
//
// Xft keeps the fonts a program closed in a cache of the connection and frees them only from its
// close-display hook. Freeing them there leaves state of the render library behind for the
// connection's address, and the next connection that happens to get the same address (a banner
// of the next session, the next question window) then fails with protocol errors or aborts
// inside Xlib ("Extra reply data still left in queue"). Call this once on a connection before
// opening fonts on it: fonts are then freed when they are closed, while the connection is whole.
//
// Xft and the FreeType library under it keep process-wide state (one FreeType library, the font
// caches) that is not safe to use from two threads at once, even on separate connections: every
// window that opens, draws with or closes Xft fonts and drawables holds XftMutex meanwhile.
#pragma once

#include <mutex>

struct _XDisplay;

namespace x11 {

void FreeXftFontsWhenClosed(_XDisplay* dpy);

std::recursive_mutex& XftMutex();

}  // namespace x11
