/* The computer's side of the audio/video sync bench: a flash on the screen and a click in the
 * sound at the same instant, every interval.
 *
 * The root window is dark grey; at each event it turns white for flash_ms. Standard output
 * carries the sound without a pause, raw 48 kHz stereo s16le, in 5 ms chunks written at the
 * pace of CLOCK_MONOTONIC: silence, or at an event a click (a 1 kHz burst, click_ms long, full
 * onset at its first sample). It is meant to be piped into `pacat --raw` (see avsync.js), so the
 * sound server's buffering lies on the click's path as it does for any program that plays sound.
 * Silence is left out while the pipe already holds more than a chunk, so the pipe adds no
 * lasting delay of its own.
 *
 * A small square moves along the top edge all the time (every 20 ms), so the picture is never
 * still and the agent sends frames at its full rate, as with a film playing.
 *
 * At each event the flash is drawn first (XFillRectangle + XSync: in the X server when XSync
 * returns), then the chunk that begins with the click is written. One line per event on
 * standard error:
 *   event N drawn_ms WALL written_ms WALL piped_bytes N
 * (CLOCK_REALTIME in milliseconds with fractions; piped_bytes: sound still in the pipe before
 * the click was written).
 *   avsync-flasher [events] [interval_ms] [flash_ms] [click_ms] [lead_ms]
 * lead_ms: silence before the first event. DISPLAY selects the display.
 */
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <errno.h>
#include <math.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

enum { RATE = 48000, CHUNK = RATE / 200 /* 5 ms */ };

static volatile sig_atomic_t stop;
static void onSignal(int s) { (void)s; stop = 1; }

static int64_t nowNs(clockid_t id) {
  struct timespec ts;
  clock_gettime(id, &ts);
  return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static int writeAll(const void* p, size_t n) {
  const char* c = p;
  while (n) {
    ssize_t w = write(1, c, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    c += w;
    n -= (size_t)w;
  }
  return 0;
}

static int arg(int argc, char** argv, int i, int def, int lo, int hi) {
  int v = argc > i ? atoi(argv[i]) : def;
  return v < lo || v > hi ? def : v;
}

int main(int argc, char** argv) {
  const int events = arg(argc, argv, 1, 25, 1, 1000);
  const int interval = arg(argc, argv, 2, 1200, 300, 10000);
  const int flashMs = arg(argc, argv, 3, 200, 20, 1000);
  const int clickMs = arg(argc, argv, 4, 20, 1, 200);
  const int leadMs = arg(argc, argv, 5, 2000, 0, 60000);
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "avsync-flasher: cannot open display\n");
    return 1;
  }
  signal(SIGTERM, onSignal);
  signal(SIGINT, onSignal);
  signal(SIGPIPE, SIG_IGN);
  const int scr = DefaultScreen(d);
  const Window root = RootWindow(d, scr);
  const int W = DisplayWidth(d, scr), H = DisplayHeight(d, scr);
  GC dark = XCreateGC(d, root, 0, NULL), light = XCreateGC(d, root, 0, NULL);
  XSetForeground(d, dark, 0x202020);
  XSetForeground(d, light, 0xffffff);
  XFillRectangle(d, root, dark, 0, 0, W, H);
  XSync(d, False);

  const int clickFrames = RATE * clickMs / 1000;
  int16_t* click = calloc((size_t)clickFrames * 2, sizeof(int16_t));
  int16_t silence[CHUNK * 2], buf[CHUNK * 2];
  memset(silence, 0, sizeof silence);
  for (int i = 0; i < clickFrames; i++) {
    /* Starts at a peak (cosine) so the first sample is already loud. */
    const int16_t v = (int16_t)(20000 * cos(2 * M_PI * 1000.0 * i / RATE));
    click[2 * i] = click[2 * i + 1] = v;
  }

  const int64_t period = 5000000;  /* one chunk */
  const int chunksPerEvent = interval / 5, flashChunks = flashMs / 5;
  int64_t next = nowNs(CLOCK_MONOTONIC);
  int64_t chunk = -(int64_t)(leadMs / 5);
  int done = 0, clickPos = -1, skipped = 0, flashOn = 0;
  while (!stop) {
    const int64_t phase = chunk >= 0 ? chunk % chunksPerEvent : -1;
    if (phase == 0) {
      if (done == events) break;
      XFillRectangle(d, root, light, 0, 0, W, H);
      XSync(d, False);
      const int64_t drawn = nowNs(CLOCK_REALTIME);
      int piped = 0;
      ioctl(1, FIONREAD, &piped);
      clickPos = 0;
      flashOn = 1;
      memset(buf, 0, sizeof buf);
      for (int i = 0; i < CHUNK && clickPos < clickFrames; i++, clickPos++) {
        buf[2 * i] = click[2 * clickPos];
        buf[2 * i + 1] = click[2 * clickPos + 1];
      }
      if (writeAll(buf, sizeof buf) < 0) break;
      const int64_t written = nowNs(CLOCK_REALTIME);
      fprintf(stderr, "event %d drawn_ms %.3f written_ms %.3f piped_bytes %d\n", done, drawn / 1e6, written / 1e6, piped);
      fflush(stderr);
      done++;
    } else {
      if (flashOn && phase >= flashChunks) {
        XFillRectangle(d, root, dark, 0, 0, W, H);
        XSync(d, False);
        flashOn = 0;
      }
      if (chunk % 4 == 0) {
        /* The moving square, on the background of the moment. */
        const int x = (int)((chunk / 4) % (W / 32)) * 32;
        XFillRectangle(d, root, flashOn ? light : dark, 0, 0, W, 32);
        XFillRectangle(d, root, flashOn ? dark : light, x, 0, 32, 32);
        XSync(d, False);
      }
      const int16_t* out = silence;
      if (clickPos >= 0 && clickPos < clickFrames) {
        memset(buf, 0, sizeof buf);
        for (int i = 0; i < CHUNK && clickPos < clickFrames; i++, clickPos++) {
          buf[2 * i] = click[2 * clickPos];
          buf[2 * i + 1] = click[2 * clickPos + 1];
        }
        out = buf;
      }
      int piped = 0;
      if (out == silence && ioctl(1, FIONREAD, &piped) == 0 && piped > (int)sizeof silence) {
        skipped++;
      } else if (writeAll(out, sizeof silence) < 0) {
        break;
      }
    }
    chunk++;
    next += period;
    const int64_t now = nowNs(CLOCK_MONOTONIC);
    if (now - next > 50000000) next = now;  /* a stalled machine: do not burst to catch up */
    if (now < next) {
      struct timespec ts = {(time_t)(next / 1000000000LL), (long)(next % 1000000000LL)};
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, NULL);
    }
  }
  fprintf(stderr, "flasher: %d events, %d silent chunks left out\n", done, skipped);
  free(click);
  XCloseDisplay(d);
  return 0;
}
