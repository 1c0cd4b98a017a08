// The question at the computer on X11: a small window of our own, centred on the screen and
// kept above other windows, with the question, a Yes and a No button (No is the default, so
// Enter answers No unless Yes has the focus; Escape is No; Y and N choose directly; Tab and the
// arrow keys move the focus). Closing the window or the end of the time counts as No.
#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "base/log.h"
#include "session/ask.h"
#include "x11/connection.h"
#include "x11/xft.h"

#include <X11/Xatom.h>
#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace session {

namespace {

std::mutex g_mu;
std::string g_display;
std::chrono::milliseconds g_testTimeout{0};

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Breaks one paragraph into lines no wider than width pixels.
std::vector<std::string> wrap(Display* dpy, XftFont* font, const std::string& para, int width) {
  std::vector<std::string> out;
  auto measure = [&](const std::string& s) {
    XGlyphInfo gi{};
    XftTextExtentsUtf8(dpy, font, reinterpret_cast<const FcChar8*>(s.data()), static_cast<int>(s.size()), &gi);
    return static_cast<int>(gi.xOff);
  };
  std::string line;
  std::istringstream words(para);
  for (std::string w; words >> w;) {
    std::string next = line.empty() ? w : line + " " + w;
    if (!line.empty() && measure(next) > width) {
      out.push_back(line);
      line = w;
    } else {
      line = next;
    }
  }
  out.push_back(line);
  return out;
}

struct button {
  int x, y, w, h;
  const char* label;
  bool contains(int px, int py) const { return px >= x && px < x + w && py >= y && py < y + h; }
};

}  // namespace

void setAskDisplay(std::string display) {
  std::lock_guard l(g_mu);
  g_display = std::move(display);
}

void setAskTimeoutForTests(std::chrono::milliseconds timeout) {
  std::lock_guard l(g_mu);
  g_testTimeout = timeout;
}

bool askAtComputer(const std::string& title, const std::string& text, std::chrono::seconds timeout,
                   const base::Context& ctx) {
  std::string display;
  std::chrono::milliseconds wait = timeout;
  {
    std::lock_guard l(g_mu);
    display = g_display;
    if (g_testTimeout.count() > 0) wait = g_testTimeout;
  }
  // End-to-end tests shorten the minute for a whole agent process.
  if (const char* ms = std::getenv("KESTRELVANE_ASK_TIMEOUT_MS"); ms && std::atoi(ms) > 0)
    wait = std::chrono::milliseconds(std::atoi(ms));
  auto conn = x11::Connection::Open(display);
  if (!conn) {
    base::Log("question at the computer: cannot open the X display; counts as No");
    return false;
  }
  Display* dpy = conn->Get();
  // Held while Xft is in use below, and let go while waiting for events.
  std::unique_lock xft(x11::XftMutex());
  x11::FreeXftFontsWhenClosed(dpy);
  const int screen = DefaultScreen(dpy);
  XftFont* font = XftFontOpen(dpy, screen, XFT_FAMILY, XftTypeString, "sans-serif", XFT_PIXEL_SIZE, XftTypeDouble,
                              15.0, nullptr);
  if (!font) {
    base::Log("question at the computer: no usable font; counts as No");
    return false;
  }

  constexpr int W = 440, pad = 16, bw = 88, bh = 30;
  std::vector<std::string> lines;
  for (const auto& p : splitLines(text)) {
    if (p.empty()) {
      lines.emplace_back();
      continue;
    }
    for (auto& l : wrap(dpy, font, p, W - 2 * pad)) lines.push_back(std::move(l));
  }
  const int lineH = font->ascent + font->descent + 2;
  const int H = pad + static_cast<int>(lines.size()) * lineH + pad + bh + pad;
  const int sw = DisplayWidth(dpy, screen), sh = DisplayHeight(dpy, screen);

  XSetWindowAttributes attrs{};
  attrs.background_pixel = WhitePixel(dpy, screen);
  attrs.event_mask = ExposureMask | KeyPressMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
  Window win = XCreateWindow(dpy, RootWindow(dpy, screen), std::max(0, (sw - W) / 2), std::max(0, (sh - H) / 2), W,
                             H, 0, CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attrs);
  XStoreName(dpy, win, title.c_str());
  Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  Atom above = XInternAtom(dpy, "_NET_WM_STATE_ABOVE", False);
  XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&above), 1);
  Atom dialog = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE_DIALOG", False);
  XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&dialog), 1);
  XSizeHints hints{};
  hints.flags = PPosition | PMinSize | PMaxSize;
  hints.x = (sw - W) / 2;
  hints.y = (sh - H) / 2;
  hints.min_width = hints.max_width = W;
  hints.min_height = hints.max_height = H;
  XSetWMNormalHints(dpy, win, &hints);
  Atom wmDelete = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(dpy, win, &wmDelete, 1);
  XClassHint cls{const_cast<char*>("kestrelvane-question"), const_cast<char*>("Kestrelvane")};
  XSetClassHint(dpy, win, &cls);

  Visual* visual = DefaultVisual(dpy, screen);
  Colormap cmap = DefaultColormap(dpy, screen);
  XftDraw* draw = XftDrawCreate(dpy, win, visual, cmap);
  XftColor ink{}, white{};
  XRenderColor inkc{0x2000, 0x2000, 0x2800, 0xffff}, whitec{0xffff, 0xffff, 0xffff, 0xffff};
  XftColorAllocValue(dpy, visual, cmap, &inkc, &ink);
  XftColorAllocValue(dpy, visual, cmap, &whitec, &white);
  GC gc = XCreateGC(dpy, win, 0, nullptr);

  const button yes{W - pad - 2 * bw - 10, H - pad - bh, bw, bh, "Yes"};
  const button no{W - pad - bw, H - pad - bh, bw, bh, "No"};
  bool focusYes = false;  // No is the default

  auto colour = [&](unsigned r, unsigned g, unsigned b) {
    XColor c{};
    c.red = static_cast<unsigned short>(r * 257);
    c.green = static_cast<unsigned short>(g * 257);
    c.blue = static_cast<unsigned short>(b * 257);
    c.flags = DoRed | DoGreen | DoBlue;
    XAllocColor(dpy, cmap, &c);
    return c.pixel;
  };
  const unsigned long btnBg = colour(225, 228, 235), focusBg = colour(37, 99, 235), border = colour(120, 125, 140);

  auto paint = [&] {
    std::lock_guard again(x11::XftMutex());
    XClearWindow(dpy, win);
    int y = pad + font->ascent;
    for (const auto& l : lines) {
      XftDrawStringUtf8(draw, &ink, font, pad, y, reinterpret_cast<const FcChar8*>(l.data()),
                        static_cast<int>(l.size()));
      y += lineH;
    }
    for (const button* b : {&yes, &no}) {
      const bool focused = (b == &yes) == focusYes;
      XSetForeground(dpy, gc, focused ? focusBg : btnBg);
      XFillRectangle(dpy, win, gc, b->x, b->y, b->w, b->h);
      XSetForeground(dpy, gc, border);
      XDrawRectangle(dpy, win, gc, b->x, b->y, b->w - 1, b->h - 1);
      XGlyphInfo gi{};
      const std::string label = b->label;
      XftTextExtentsUtf8(dpy, font, reinterpret_cast<const FcChar8*>(label.data()), static_cast<int>(label.size()),
                         &gi);
      XftDrawStringUtf8(draw, focused ? &white : &ink, font, b->x + (b->w - gi.xOff) / 2,
                        b->y + (b->h + font->ascent - font->descent) / 2,
                        reinterpret_cast<const FcChar8*>(label.data()), static_cast<int>(label.size()));
    }
    XFlush(dpy);
  };

  xft.unlock();
  XMapRaised(dpy, win);
  XFlush(dpy);

  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::optional<bool> answer;
  int pressed = -1;  // 0 yes, 1 no: the button under the last press
  while (!answer) {
    if (ctx.Done() || conn->Lost()) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    if (XPending(dpy) == 0) {
      pollfd p{ConnectionNumber(dpy), POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      poll(&p, 1, static_cast<int>(std::min<long long>(left + 1, 100)));
      continue;
    }
    XEvent ev;
    XNextEvent(dpy, &ev);
    switch (ev.type) {
      case Expose:
        if (ev.xexpose.count == 0) paint();
        break;
      case MapNotify:
        // Take the keyboard so that Enter and Escape reach the question (no window manager
        // here gives it the focus).
        XSetInputFocus(dpy, win, RevertToParent, CurrentTime);
        break;
      case ButtonPress:
        pressed = yes.contains(ev.xbutton.x, ev.xbutton.y) ? 0 : no.contains(ev.xbutton.x, ev.xbutton.y) ? 1 : -1;
        break;
      case ButtonRelease:
        if (pressed == 0 && yes.contains(ev.xbutton.x, ev.xbutton.y)) answer = true;
        if (pressed == 1 && no.contains(ev.xbutton.x, ev.xbutton.y)) answer = false;
        pressed = -1;
        break;
      case KeyPress: {
        const KeySym k = XLookupKeysym(&ev.xkey, 0);
        if (k == XK_Return || k == XK_KP_Enter || k == XK_space) answer = focusYes;
        else if (k == XK_Escape || k == XK_n) answer = false;
        else if (k == XK_y) answer = true;
        else if (k == XK_Tab || k == XK_Left || k == XK_Right || k == XK_ISO_Left_Tab) {
          focusYes = !focusYes;
          paint();
        }
        break;
      }
      case ClientMessage:
        if (static_cast<Atom>(ev.xclient.data.l[0]) == wmDelete) answer = false;
        break;
      default:
        break;
    }
  }

  XFreeGC(dpy, gc);
  xft.lock();
  XftColorFree(dpy, visual, cmap, &ink);
  XftColorFree(dpy, visual, cmap, &white);
  XftDrawDestroy(draw);
  XftFontClose(dpy, font);
  XDestroyWindow(dpy, win);
  XFlush(dpy);
  return answer.value_or(false);
}

// Windows-only hooks: nothing to replace here.
void setWTSHooks(wtsHooks) {}

}  // namespace session
