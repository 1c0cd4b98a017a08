// The X11 backend: XTest fake events on one X display.
//
// Keys: the key map's PC scan codes become X key codes of the evdev keyboard (Linux input
// code + 8; set-1 scan codes equal the input codes for the plain keys, the extended keys and
// the two virtual keys are looked up). Pointer: absolute coordinates over the whole root
// window; wheel units become clicks of buttons 4 to 7, one per 120 units, the rest carried.
// Text: a character that no key of the current layout types at its first level is bound to a
// spare key code for the press; the bindings are recycled and restored when the backend ends.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// Xlib defines Status as a macro; the project's base::Status is meant below.
#undef Status

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <unordered_map>
#include <vector>

#include "base/errors.h"
#include "base/text.h"
#include "desktop/backend.h"
#include "input/input.h"
#include "input/wayland.h"
#include "x11/connection.h"

namespace input {

namespace {

// X key code of a key of the key map (evdev input code + 8), 0 when it names no known key.
unsigned keycodeOf(const key& k) {
  const unsigned code = InputCode(k);
  return code ? code + 8 : 0;
}

// X pointer button of a mouse button (8 and 9: back and forward).
unsigned xButton(mouseButton b) {
  switch (b) {
    case mouseButton::left: return 1;
    case mouseButton::middle: return 2;
    case mouseButton::right: return 3;
    case mouseButton::back: return 8;
    case mouseButton::forward: return 9;
  }
  return 0;
}

// The key symbol that types a code point.
KeySym keysymOf(char32_t cp) {
  switch (cp) {
    case '\r':
    case '\n': return XK_Return;
    case '\t': return XK_Tab;
    case '\b': return XK_BackSpace;
    default: break;
  }
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;  // Latin-1 keysyms
  return 0x01000000 | cp;
}

class xtestBackend : public Backend {
 public:
  explicit xtestBackend(std::unique_ptr<x11::Connection> conn)
      : conn_(std::move(conn)), dpy_(conn_->Get()), root_(DefaultRootWindow(dpy_)) {
    XDisplayKeycodes(dpy_, &minKeycode_, &maxKeycode_);
    layoutEmpty_.assign(maxKeycode_ - minKeycode_ + 1, false);
    readRoot();
    readLayout();
    // Spare key codes (no symbols at all) for characters the layout does not type, from the top.
    for (int kc = maxKeycode_; kc >= minKeycode_ && slots_.size() < kSlots; --kc) {
      if (layoutEmpty_[kc - minKeycode_]) slots_.push_back(slot{static_cast<KeyCode>(kc), 0, 0, {}});
    }
    // A full layout: borrow the highest key codes and put their symbols back at the end.
    for (int kc = maxKeycode_; slots_.empty() && kc > maxKeycode_ - 2; --kc) {
      int per = 0;
      KeySym* syms = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(kc), 1, &per);
      slot s{static_cast<KeyCode>(kc), 0, 0, std::vector<KeySym>(syms, syms + per)};
      XFree(syms);
      slots_.push_back(std::move(s));
    }
    readLayout();  // without the slots
  }

  ~xtestBackend() override {
    // A lost connection would never answer the round trip below (nor need the restore).
    if (conn_->Lost()) return;
    if (held_) XTestFakeKeyEvent(dpy_, held_, False, CurrentTime);
    for (auto& s : slots_) {
      if (s.sym == 0) continue;
      restore(s);
    }
    XSync(dpy_, False);
  }

  base::Result<bool> Follow() override {
    if (conn_->Lost()) return false;
    // X has one desktop; this is the moment to pick up a resized screen or a new layout.
    readRoot();
    readLayout();
    return false;
  }

  base::Status Send(const event& ev) override {
    if (conn_->Lost()) return base::Fail(lostConnection());
    bool ok = true;
    switch (ev.type) {
      case eventType::move: ok = move(ev.x, ev.y); break;
      case eventType::button: ok = XTestFakeButtonEvent(dpy_, xButton(ev.button), ev.down, CurrentTime); break;
      case eventType::wheel:
        ok = ev.horizontal ? wheel(wheelX_, ev.units, 7, 6) : wheel(wheelY_, ev.units, 4, 5);
        break;
      case eventType::key: ok = keyboard(ev.k, ev.down); break;
      case eventType::unicode: ok = unicode(ev.unit, !ev.down); break;
    }
    XFlush(dpy_);
    if (conn_->Lost()) return base::Fail(lostConnection());
    if (!ok) return base::Fail("XTest refused the event");
    return {};
  }

  int Metric(int index) override {
    switch (index) {
      case kVirtualWidth: return width_.load();
      case kVirtualHeight: return height_.load();
      default: return 0;  // the root window starts at 0,0
    }
  }

  std::string BlockedWarning(const base::Error& cause) override {
    return base::Format("input: XTest input was refused (%s)", cause.Message().c_str());
  }

 private:
  static constexpr size_t kSlots = 10;

  static base::Error lostConnection() { return base::Error::New("the X connection is lost"); }

  struct slot {
    KeyCode code;
    KeySym sym;        // bound symbol, 0 when free
    uint64_t used;     // last use, for recycling the oldest
    std::vector<KeySym> original;  // symbols to put back (empty: none)
  };

  void readRoot() {
    Window r;
    int x, y;
    unsigned w, h, bw, depth;
    if (XGetGeometry(dpy_, root_, &r, &x, &y, &w, &h, &bw, &depth)) {
      width_ = static_cast<int>(w);
      height_ = static_cast<int>(h);
    }
  }

  // Which key code types each symbol at the first level, and which key codes are empty.
  void readLayout() {
    int count = maxKeycode_ - minKeycode_ + 1, per = 0;
    KeySym* syms = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(minKeycode_), count, &per);
    if (!syms) return;
    level1_.clear();
    for (int i = 0; i < count; ++i) {
      KeyCode kc = static_cast<KeyCode>(minKeycode_ + i);
      bool empty = true;
      for (int j = 0; j < per; ++j) empty = empty && syms[i * per + j] == NoSymbol;
      if (!slotFor(kc)) {
        layoutEmpty_[i] = empty;
        if (!empty && syms[i * per] != NoSymbol) level1_.emplace(syms[i * per], kc);
      }
    }
    XFree(syms);
  }

  const slot* slotFor(KeyCode kc) const {
    for (const auto& s : slots_)
      if (s.code == kc) return &s;
    return nullptr;
  }

  void restore(slot& s) {
    if (s.original.empty()) {
      KeySym none = NoSymbol;
      XChangeKeyboardMapping(dpy_, s.code, 1, &none, 1);
    } else {
      XChangeKeyboardMapping(dpy_, s.code, static_cast<int>(s.original.size()), s.original.data(), 1);
    }
    s.sym = 0;
  }

  // An absolute position (0 to kAbsoluteMax) over the whole root window.
  bool move(int32_t x, int32_t y) {
    int w = width_.load(), h = height_.load();
    int px = static_cast<int>(std::lround(static_cast<double>(x) * (w - 1) / kAbsoluteMax));
    int py = static_cast<int>(std::lround(static_cast<double>(y) * (h - 1) / kAbsoluteMax));
    return XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), px, py, CurrentTime);
  }

  // One click of the positive or negative button per 120 units; the remainder waits for more.
  // One event makes at most kMaxClicks clicks (what a person's wheel gives at once); the
  // excess is dropped, not carried.
  bool wheel(int64_t& acc, int32_t units, unsigned positive, unsigned negative) {
    constexpr int64_t kMaxClicks = 100;
    acc = std::clamp<int64_t>(acc + units, -120 * kMaxClicks - 119, 120 * kMaxClicks + 119);
    bool ok = true;
    for (; acc >= 120; acc -= 120) ok = click(positive) && ok;
    for (; acc <= -120; acc += 120) ok = click(negative) && ok;
    return ok;
  }

  bool click(unsigned button) {
    bool down = XTestFakeButtonEvent(dpy_, button, True, CurrentTime);
    bool up = XTestFakeButtonEvent(dpy_, button, False, CurrentTime);
    return down && up;
  }

  bool keyboard(const key& k, bool down) {
    unsigned kc = keycodeOf(k);
    if (kc == 0 || kc < static_cast<unsigned>(minKeycode_) || kc > static_cast<unsigned>(maxKeycode_)) return true;
    return XTestFakeKeyEvent(dpy_, kc, down, CurrentTime);
  }

  // Each UTF-16 unit comes as a press and a release; a character beyond the basic plane is
  // typed when the press of its low surrogate arrives.
  bool unicode(char16_t unit, bool up) {
    if (up) {
      if (!held_) return true;
      KeyCode kc = held_;
      held_ = 0;
      return XTestFakeKeyEvent(dpy_, kc, False, CurrentTime);
    }
    char32_t cp = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      high_ = unit;
      return true;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      if (!high_) return true;  // a lone low surrogate types nothing
      cp = 0x10000 + ((static_cast<char32_t>(high_) - 0xD800) << 10) + (unit - 0xDC00);
    }
    high_ = 0;
    if (held_) {
      // The release of the previous character was lost (a full queue): release it first, so
      // that its key code is free to be bound again.
      XTestFakeKeyEvent(dpy_, held_, False, CurrentTime);
      held_ = 0;
    }
    KeyCode kc = keycodeFor(keysymOf(cp));
    if (!kc) return false;
    held_ = kc;
    return XTestFakeKeyEvent(dpy_, kc, True, CurrentTime);
  }

  // A key code that types sym at its first level, binding a spare one when the layout has none.
  // A binding stays until its slot is the oldest and needed again: a client reads the new
  // mapping only after the press has reached it, so an immediate restore would race it.
  KeyCode keycodeFor(KeySym sym) {
    ++clock_;
    for (auto& s : slots_) {
      if (s.sym == sym) {
        s.used = clock_;
        return s.code;
      }
    }
    if (auto it = level1_.find(sym); it != level1_.end()) return it->second;
    if (slots_.empty()) return 0;
    slot* victim = &slots_[0];
    for (auto& s : slots_) {
      if (s.code == held_) continue;
      if (s.sym == 0) {
        victim = &s;
        break;
      }
      if (s.used < victim->used || victim->code == held_) victim = &s;
    }
    KeySym both[2] = {sym, sym};
    XChangeKeyboardMapping(dpy_, victim->code, 2, both, 1);
    victim->sym = sym;
    victim->used = clock_;
    return victim->code;
  }

  std::unique_ptr<x11::Connection> conn_;  // closed last
  Display* dpy_;
  Window root_;
  int minKeycode_ = 8, maxKeycode_ = 255;
  std::atomic<int> width_{0}, height_{0};
  int64_t wheelX_ = 0, wheelY_ = 0;
  char16_t high_ = 0;
  KeyCode held_ = 0;  // the key code pressed for the last Unicode character, until its release
  uint64_t clock_ = 0;
  std::vector<slot> slots_;
  std::vector<bool> layoutEmpty_;
  std::unordered_map<KeySym, KeyCode> level1_;
};

}  // namespace

base::Result<std::unique_ptr<Backend>> NewBackend(const BackendOptions& opts) {
  if (opts.display.empty() && desktop::ActiveBackend() == desktop::backend::wayland) return NewWaylandBackend();
  auto conn = x11::Connection::Open(opts.display);
  if (!conn) {
    const char* shown = opts.display.empty() ? std::getenv("DISPLAY") : opts.display.c_str();
    return base::Fail(base::Errorf("open X display %s", base::Quote(shown ? shown : "").c_str()));
  }
  int ev, err, major, minor;
  if (!XTestQueryExtension(conn->Get(), &ev, &err, &major, &minor))
    return base::Fail("the X server has no XTest extension");
  return std::unique_ptr<Backend>(new xtestBackend(std::move(conn)));
}

}  // namespace input
