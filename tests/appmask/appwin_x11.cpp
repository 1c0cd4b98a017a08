// A test application: one top-level window of a solid colour, named after its title, that says
// which process it belongs to (_NET_WM_PID) as toolkits do. Built twice under two names so the
// mask sees two applications.
//   appwin_a TITLE X Y W H RGB [utility]
// Prints the window id once the window is mapped, then runs until standard input closes.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 7) return 2;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  const int x = atoi(argv[2]), y = atoi(argv[3]);
  const unsigned w = atoi(argv[4]), h = atoi(argv[5]);
  const unsigned long rgb = strtoul(argv[6], nullptr, 16);
  XSetWindowAttributes a{};
  a.background_pixel = rgb;
  Window win = XCreateWindow(d, DefaultRootWindow(d), x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWBackPixel, &a);
  XStoreName(d, win, argv[1]);
  XSizeHints hints{};
  hints.flags = USPosition | USSize;
  hints.x = x, hints.y = y, hints.width = w, hints.height = h;
  XSetWMNormalHints(d, win, &hints);
  long pid = getpid();
  XChangeProperty(d, win, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  if (argc > 7 && strcmp(argv[7], "utility") == 0) {
    Atom t = XInternAtom(d, "_NET_WM_WINDOW_TYPE_UTILITY", False);
    XChangeProperty(d, win, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&t), 1);
  }
  XSelectInput(d, win, StructureNotifyMask | KeyPressMask | ButtonPressMask);
  XMapWindow(d, win);
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == MapNotify) break;
  }
  printf("%lu\n", win);
  fflush(stdout);
  // Report key and button presses on standard output; end when standard input closes.
  pollfd fds[2] = {{0, POLLIN, 0}, {ConnectionNumber(d), POLLIN, 0}};
  for (;;) {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == KeyPress) printf("key %u\n", e.xkey.keycode);
      if (e.type == ButtonPress) printf("button %u\n", e.xbutton.button);
      fflush(stdout);
    }
    if (poll(fds, 2, -1) < 0) break;
    if (fds[0].revents) {
      char c;
      if (read(0, &c, 1) <= 0) break;
    }
  }
  XCloseDisplay(d);
  return 0;
}
