/* An X client that paints a desktop-like moving picture on the root window, about 60 times a
 * second, with the current wall-clock time (CLOCK_REALTIME, milliseconds) as a strip of
 * black/white blocks near the bottom left:
 *   32 blocks of B×B pixels at (B, H - 40 - 2B): bit 31 first;
 *   bits 31..8: the time in ms modulo 2^24, bits 7..0: CRC-8 (poly 0x07) of those three bytes.
 * B is max(24, H / 30). Each strip is one XCopyArea request, so a capture never sees half a code.
 *   g2g-drawer [rate] [pointer]  (DISPLAY selects the display; SIGTERM ends it with a summary)
 */
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <math.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static volatile sig_atomic_t stop;
static void onSignal(int s) { (void)s; stop = 1; }

static uint8_t crc8(const uint8_t* p, int n) {
  uint8_t c = 0;
  for (int i = 0; i < n; i++) {
    c ^= p[i];
    for (int b = 0; b < 8; b++) c = (uint8_t)((c & 0x80) ? (c << 1) ^ 0x07 : c << 1);
  }
  return c;
}

static int64_t nowNs(clockid_t id) {
  struct timespec ts;
  clock_gettime(id, &ts);
  return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static unsigned long rgb(int r, int g, int b) { return ((unsigned long)r << 16) | ((unsigned long)g << 8) | (unsigned long)b; }

int main(int argc, char** argv) {
  double rate = argc > 1 ? atof(argv[1]) : 60.0;
  if (rate <= 0 || rate > 240) rate = 60.0;
  /* "pointer": the X pointer also circles over the document, one step per frame, and its
     shape changes every second (what the cursor feed to the viewer has to follow). */
  const int movePointer = argc > 2 && strcmp(argv[2], "pointer") == 0;
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "g2g-drawer: cannot open display\n");
    return 1;
  }
  int scr = DefaultScreen(d);
  if (DefaultDepth(d, scr) < 24) {
    fprintf(stderr, "g2g-drawer: needs a 24-bit display\n");
    return 1;
  }
  Window root = RootWindow(d, scr);
  const int W = DisplayWidth(d, scr), H = DisplayHeight(d, scr);
  const int depth = DefaultDepth(d, scr);
  const int B = H / 30 > 24 ? H / 30 : 24;
  const int taskbar = 40;
  const int codeX = B, codeY = H - taskbar - 2 * B;
  GC gc = XCreateGC(d, root, 0, NULL);
  const Cursor cursors[3] = {XCreateFontCursor(d, XC_left_ptr), XCreateFontCursor(d, XC_xterm),
                             XCreateFontCursor(d, XC_hand2)};
  XSetSubwindowMode(d, gc, ClipByChildren);

  /* The still parts: a desktop background, a taskbar, a side window. */
  XSetForeground(d, gc, rgb(0x20, 0x4a, 0x87));
  XFillRectangle(d, root, gc, 0, 0, W, H);
  for (int i = 0; i < 8; i++) {
    XSetForeground(d, gc, rgb(0x20 + i * 6, 0x4a + i * 4, 0x87 + i * 3));
    XFillRectangle(d, root, gc, 0, i * (H / 8), W, H / 8);
  }
  XSetForeground(d, gc, rgb(0x1c, 0x1c, 0x24));
  XFillRectangle(d, root, gc, 0, H - taskbar, W, taskbar);
  for (int i = 0; i < 6; i++) {
    XSetForeground(d, gc, rgb(0x50 + i * 20, 0x80, 0xc0 - i * 15));
    XFillRectangle(d, root, gc, 8 + i * 48, H - taskbar + 6, 36, taskbar - 12);
  }

  /* A document window whose text scrolls, drawn from a tall pre-rendered page. */
  const int docX = W / 4, docY = H / 10, docW = W / 2, docH = (H * 6) / 10;
  const int pageH = docH * 4;
  Pixmap page = XCreatePixmap(d, root, docW, pageH + docH, depth);
  XSetForeground(d, gc, rgb(0xfa, 0xfa, 0xfa));
  XFillRectangle(d, page, gc, 0, 0, docW, pageH + docH);
  srand(7);
  for (int y = 12; y + 12 < pageH + docH; y += 22) {
    int x = 16;
    const unsigned long ink = (y / 22) % 9 == 0 ? rgb(0x1a, 0x4f, 0xb0) : rgb(0x30, 0x30, 0x30);
    XSetForeground(d, gc, ink);
    while (x < docW - 40) {
      int w = 12 + rand() % 60;
      if (x + w > docW - 16) break;
      XFillRectangle(d, page, gc, x, y, w, 11);
      x += w + 7;
    }
  }
  /* The page repeats seamlessly: its last docH rows are its first. */
  XCopyArea(d, page, page, gc, 0, 0, docW, docH, 0, pageH);
  XSetForeground(d, gc, rgb(0x33, 0x36, 0x40));
  XFillRectangle(d, root, gc, docX, docY - 28, docW, 28);
  XSetForeground(d, gc, rgb(0xe0, 0x50, 0x50));
  XFillRectangle(d, root, gc, docX + docW - 24, docY - 20, 14, 14);

  /* A small panel whose colour and bar change every frame. */
  const int panX = docX + docW + B, panY = docY, panW = W / 8, panH = H / 5;

  Pixmap code = XCreatePixmap(d, root, 32 * B, B, depth);
  XRectangle ones[32], zeros[32];

  signal(SIGTERM, onSignal);
  signal(SIGINT, onSignal);
  const int64_t period = (int64_t)(1e9 / rate);
  int64_t next = nowNs(CLOCK_MONOTONIC);
  int64_t ticks = 0, late = 0, worst = 0, scroll = 0;
  while (!stop) {
    scroll = (scroll + 3) % pageH;
    XCopyArea(d, page, root, gc, 0, (int)scroll, docW, docH, docX, docY);
    const int phase = (int)(ticks % 120);
    XSetForeground(d, gc, rgb(40 + phase, 160 - phase / 2, 90 + phase));
    XFillRectangle(d, root, gc, panX, panY, panW, panH);
    XSetForeground(d, gc, rgb(0xff, 0xff, 0xff));
    XFillRectangle(d, root, gc, panX + 8, panY + panH / 2, (panW - 16) * phase / 119 + 1, 12);

    /* The time code, last in the frame and in one request. */
    const int64_t ms = nowNs(CLOCK_REALTIME) / 1000000;
    const uint32_t t24 = (uint32_t)(ms & 0xffffff);
    const uint8_t bytes[3] = {(uint8_t)(t24 >> 16), (uint8_t)(t24 >> 8), (uint8_t)t24};
    const uint32_t word = (t24 << 8) | crc8(bytes, 3);
    int n1 = 0, n0 = 0;
    for (int i = 0; i < 32; i++) {
      XRectangle r = {(short)(i * B), 0, (unsigned short)B, (unsigned short)B};
      if ((word >> (31 - i)) & 1) ones[n1++] = r; else zeros[n0++] = r;
    }
    XSetForeground(d, gc, rgb(0xff, 0xff, 0xff));
    if (n1) XFillRectangles(d, code, gc, ones, n1);
    XSetForeground(d, gc, rgb(0, 0, 0));
    if (n0) XFillRectangles(d, code, gc, zeros, n0);
    XCopyArea(d, code, root, gc, 0, 0, 32 * B, B, codeX, codeY);
    if (movePointer) {
      const double a = (double)(ticks % 240) * 6.283185307179586 / 240.0;
      XWarpPointer(d, None, root, 0, 0, 0, 0, docX + docW / 2 + (int)(docW / 3 * cos(a)),
                   docY + docH / 2 + (int)(docH / 3 * sin(a)));
      if (ticks % (int64_t)rate == 0) XDefineCursor(d, root, cursors[(ticks / (int64_t)rate) % 3]);
    }
    XSync(d, False);
    ticks++;

    next += period;
    const int64_t now = nowNs(CLOCK_MONOTONIC);
    if (now > next) {
      const int64_t behind = now - next;
      if (behind > worst) worst = behind;
      late++;
      if (behind > period) next = now; /* do not try to catch up on a stalled machine */
    } else {
      struct timespec ts = {(time_t)(next / 1000000000LL), (long)(next % 1000000000LL)};
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, NULL);
    }
  }
  printf("drawer: %lld frames, %lld late, worst %.1f ms behind\n", (long long)ticks, (long long)late, worst / 1e6);
  fflush(stdout);
  XCloseDisplay(d);
  return 0;
}
