// The Wayland backend for wlroots compositors (Sway and others), whose portal offers no remote
// desktop: a virtual pointer (absolute motion over the output layout, buttons, wheel) and a
// virtual keyboard with the US keymap, both of the compositor's own protocols.
//
// Keys: the key map's codes are Linux input codes, which the keyboard sends as they are. Text:
// each character is typed with the key (and Shift) of the keymap that makes it; characters the
// keymap cannot type are skipped (logged once).
#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <atomic>
#include <cstring>
#include <unordered_map>

#include "base/log.h"
#include "input/input.h"
#include "input/wayland.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace input {

namespace {

constexpr uint32_t kShift = 42;  // KEY_LEFTSHIFT

uint32_t buttonCode(mouseButton b) {
  switch (b) {
    case mouseButton::left: return BTN_LEFT;
    case mouseButton::middle: return BTN_MIDDLE;
    case mouseButton::right: return BTN_RIGHT;
    case mouseButton::back: return BTN_SIDE;
    case mouseButton::forward: return BTN_EXTRA;
  }
  // Reached only for a value outside the enum, as the five buttons all return above.
  return BTN_LEFT;
}

// One output's place in the layout.
struct outputInfo {
  wl_output* out = nullptr;
  // w and h stay 0 if no current mode is reported; updateBounds skips such an output.
  int32_t x = 0, y = 0, w = 0, h = 0;
};

// open connects, binds the globals and sends the keymap, and must succeed before the other methods
// are used; NewWaylandBackend sees to that. Afterwards Send turns events into requests and flushes
// them. The wheel remainders, shift_ and the log flag belong to the thread that calls Send, while
// Metric may run on others and reads only atomics.
class wlrootsBackend final : public Backend {
 public:
  // Also cleans up after an open that failed halfway, hence the null checks. Wayland objects go
  // before the connection they belong to, and the flush sends the queued destroy requests before
  // the socket closes.
  ~wlrootsBackend() override {
    if (kbd_) zwp_virtual_keyboard_v1_destroy(kbd_);
    if (ptr_) zwlr_virtual_pointer_v1_destroy(ptr_);
    // Frees the client's side only; no request goes to the compositor.
    if (kbdMgr_) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(kbdMgr_));
    if (ptrMgr_) zwlr_virtual_pointer_manager_v1_destroy(ptrMgr_);
    for (auto& o : outputs_) wl_output_destroy(o.out);
    if (seat_) wl_seat_destroy(seat_);
    if (registry_) wl_registry_destroy(registry_);
    if (dpy_) {
      wl_display_flush(dpy_);
      wl_display_disconnect(dpy_);
    }
    if (keymap_) xkb_keymap_unref(keymap_);
    if (xkb_) xkb_context_unref(xkb_);
  }

  base::Status open() {
    dpy_ = wl_display_connect(nullptr);
    if (!dpy_) return base::Fail("cannot connect to the Wayland display");
    registry_ = wl_display_get_registry(dpy_);
    static const wl_registry_listener listener = {onGlobal, [](void*, wl_registry*, uint32_t) {}};
    wl_registry_add_listener(registry_, &listener, this);
    // The first round trip runs onGlobal for the announced globals, which binds the managers, the
    // seat and the outputs. An output's own events can arrive only after it is bound, so they take
    // another round trip.
    wl_display_roundtrip(dpy_);
    wl_display_roundtrip(dpy_);  // the outputs' geometry and modes
    if (!ptrMgr_ || !kbdMgr_ || !seat_)
      return base::Fail("the compositor offers no virtual pointer and keyboard (wlroots protocols)");
    ptr_ = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(ptrMgr_, seat_);
    kbd_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(kbdMgr_, seat_);
    // The keyboard needs its keymap before the first key request, because key codes mean nothing
    // to the compositor without one.
    if (auto st = sendKeymap(); !st) return st;
    updateBounds();
    // The creation requests have no reply, so a refusal shows only as a connection error, which
    // this waits for.
    if (wl_display_roundtrip(dpy_) < 0) return base::Fail("the compositor refused the virtual devices");
    return {};
  }

  // There is no desktop to switch to; false also keeps the injector's worker from sending a failed
  // event again.
  base::Result<bool> Follow() override { return false; }

  base::Status Send(const event& ev) override {
    const uint32_t t = now();
    switch (ev.type) {
      case eventType::move: {
        const int32_t w = width_.load(), h = height_.load();
        if (w <= 0 || h <= 0) return base::Fail("no output");
        // The position goes out as a fraction of kAbsoluteMax: x = 32768 lands about halfway
        // across the layout, whatever its size in pixels.
        zwlr_virtual_pointer_v1_motion_absolute(ptr_, t, static_cast<uint32_t>(ev.x), static_cast<uint32_t>(ev.y),
                                                kAbsoluteMax, kAbsoluteMax);
        zwlr_virtual_pointer_v1_frame(ptr_);
        break;
      }
      case eventType::button:
        zwlr_virtual_pointer_v1_button(ptr_, t, buttonCode(ev.button),
                                       ev.down ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
        zwlr_virtual_pointer_v1_frame(ptr_);
        break;
      case eventType::wheel: {
        // Parts of a click are kept per axis: three events of 50 units bring the carry to 50, 100
        // and 150, and the third sends one click and leaves 30. Division truncates toward zero, so
        // -150 likewise gives -1 and leaves -30.
        int64_t& carry = ev.horizontal ? wheelX_ : wheelY_;
        carry += ev.units;
        const int64_t clicks = carry / 120;
        carry -= clicks * 120;
        if (clicks == 0) break;
        // Wayland's vertical axis grows downwards; ours upwards.
        const int32_t steps = static_cast<int32_t>(ev.horizontal ? clicks : -clicks);
        const uint32_t axis = ev.horizontal ? WL_POINTER_AXIS_HORIZONTAL_SCROLL : WL_POINTER_AXIS_VERTICAL_SCROLL;
        zwlr_virtual_pointer_v1_axis_source(ptr_, WL_POINTER_AXIS_SOURCE_WHEEL);
        // One notch up gives clicks = 1, steps = -1 and an axis value of -15, so the distance and
        // the count agree in sign.
        zwlr_virtual_pointer_v1_axis_discrete(ptr_, t, axis, wl_fixed_from_int(15 * steps), steps);
        zwlr_virtual_pointer_v1_frame(ptr_);
        break;
      }
      case eventType::key: {
        const unsigned code = InputCode(ev.k);
        if (code == 0) return base::Fail("a key without an input code");
        key(t, code, ev.down);
        break;
      }
      case eventType::unicode: {
        // Injector::Text queues a press and a release for each unit; typing on both would double
        // the character.
        if (!ev.down) break;  // typed whole on the press
        // The lookup takes one UTF-16 unit, so a character outside the BMP misses with both halves
        // and is skipped.
        const auto it = typable_.find(ev.unit);
        if (it == typable_.end()) {
          // Skipping still counts as success, because an error would make the worker log that
          // input is blocked.
          if (!untypableLogged_) base::Logf("input: the keymap cannot type some characters; they are left out");
          untypableLogged_ = true;
          break;
        }
        // 'A' becomes Shift down, A down, A up, Shift up; the order matters since the modifier
        // state applies to the keys that follow.
        if (it->second.shift) key(t, kShift, true);
        key(t, it->second.code, true);
        key(t, it->second.code, false);
        if (it->second.shift) key(t, kShift, false);
        break;
      }
    }
    // EAGAIN means the socket is full: the requests stay buffered for a later flush, so it is no
    // failure.
    if (wl_display_flush(dpy_) < 0 && errno != EAGAIN) return base::Fail("the Wayland connection is lost");
    return {};
  }

  int Metric(int index) override {
    switch (index) {
      case kVirtualX: return x_.load();
      case kVirtualY: return y_.load();
      case kVirtualWidth: return width_.load();
      case kVirtualHeight: return height_.load();
      default: return 0;
    }
  }

  std::string BlockedWarning(const base::Error& cause) override {
    return "input: the compositor takes no input from the agent: " + cause.Message();
  }

 private:
  // How to type one character: the key's input code, and whether Shift is held with it.
  struct stroke {
    uint32_t code = 0;
    bool shift = false;
  };

  static void onGlobal(void* data, wl_registry* reg, uint32_t name, const char* iface, uint32_t version) {
    auto* self = static_cast<wlrootsBackend*>(data);
    if (std::strcmp(iface, zwlr_virtual_pointer_manager_v1_interface.name) == 0) {
      self->ptrMgr_ = static_cast<zwlr_virtual_pointer_manager_v1*>(
          wl_registry_bind(reg, name, &zwlr_virtual_pointer_manager_v1_interface, std::min(version, 1u)));
    } else if (std::strcmp(iface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
      self->kbdMgr_ = static_cast<zwp_virtual_keyboard_manager_v1*>(
          wl_registry_bind(reg, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
    } else if (std::strcmp(iface, wl_seat_interface.name) == 0 && !self->seat_) {
      // The first seat announced is kept, and both virtual devices are created on it.
      self->seat_ = static_cast<wl_seat*>(wl_registry_bind(reg, name, &wl_seat_interface, 1));
    } else if (std::strcmp(iface, wl_output_interface.name) == 0) {
      // Capped at 2, whose four events match the four handlers below; version 4 adds events that
      // have none.
      auto* out = static_cast<wl_output*>(wl_registry_bind(reg, name, &wl_output_interface, std::min(version, 2u)));
      self->outputs_.push_back(outputInfo{out});
      // Static because libwayland keeps the pointer to the listener, not a copy.
      static const wl_output_listener ol = {onGeometry, onMode, [](void*, wl_output*) {},
                                            [](void*, wl_output*, int32_t) {}};
      wl_output_add_listener(out, &ol, self);
    }
  }

  // The result points into outputs_ and holds only until the next push_back, so callers use it at
  // once.
  outputInfo* find(wl_output* out) {
    for (auto& o : outputs_)
      if (o.out == out) return &o;
    return nullptr;
  }
  static void onGeometry(void* data, wl_output* out, int32_t x, int32_t y, int32_t, int32_t, int32_t, const char*,
                         const char*, int32_t) {
    if (auto* o = static_cast<wlrootsBackend*>(data)->find(out)) o->x = x, o->y = y;
  }
  static void onMode(void* data, wl_output* out, uint32_t flags, int32_t w, int32_t h, int32_t) {
    // An output may list several modes; only the current one gives its size.
    if (!(flags & WL_OUTPUT_MODE_CURRENT)) return;
    if (auto* o = static_cast<wlrootsBackend*>(data)->find(out)) o->w = w, o->h = h;
  }

  // The layout's bounding box: absolute motion spans it.
  void updateBounds() {
    // Outputs of 1920x1080 at 0,0 and 1280x1024 at 1920,0 give a box of 3200x1080. With no usable
    // output it stays 0x0, which makes Injector::Move return early and Send report no output.
    int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool any = false;
    for (const auto& o : outputs_) {
      if (o.w <= 0 || o.h <= 0) continue;
      // The first usable output seeds the box. Starting from 0,0 instead would stretch a lone
      // 1280-wide output at x = 1920 to a width of 3200.
      if (!any) x0 = o.x, y0 = o.y, x1 = o.x + o.w, y1 = o.y + o.h;
      x0 = std::min(x0, o.x), y0 = std::min(y0, o.y);
      x1 = std::max(x1, o.x + o.w), y1 = std::max(y1, o.y + o.h);
      any = true;
    }
    x_ = x0, y_ = y0, width_ = x1 - x0, height_ = y1 - y0;
  }

  // Needs kbd_ to exist. It hands the keyboard its keymap and fills typable_ from the same one, so
  // that the codes Send looks up type what the table says. On failure the destructor frees xkb_
  // and keymap_.
  base::Status sendKeymap() {
    xkb_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!xkb_) return base::Fail("xkbcommon: no context");
    xkb_rule_names names{"evdev", "pc105", "us", "", ""};
    keymap_ = xkb_keymap_new_from_names(xkb_, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap_) return base::Fail("xkbcommon: no US keymap (is xkb-data installed?)");
    char* text = xkb_keymap_get_as_string(keymap_, XKB_KEYMAP_FORMAT_TEXT_V1);
    if (!text) return base::Fail("xkbcommon: cannot write the keymap");
    // The size handed over includes the terminating NUL.
    const size_t size = std::strlen(text) + 1;
    const int fd = memfd_create("kestrelvane-keymap", MFD_CLOEXEC);
    // A short write counts as failure, since the compositor could not parse part of a keymap.
    const bool ok = fd >= 0 && ::write(fd, text, size) == static_cast<ssize_t>(size);
    std::free(text);
    if (!ok) {
      if (fd >= 0) ::close(fd);
      return base::Fail("cannot pass the keymap on");
    }
    // libwayland duplicates the descriptor when it queues the request, so ours can be closed right
    // after.
    zwp_virtual_keyboard_v1_keymap(kbd_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, static_cast<uint32_t>(size));
    ::close(fd);
    // What each key types at its first two levels (plain and with Shift).
    const xkb_keycode_t lo = xkb_keymap_min_keycode(keymap_), hi = xkb_keymap_max_keycode(keymap_);
    // xkb key codes are input codes plus 8: 38 is KEY_A (30), which makes 'a' plain and 'A' with
    // Shift. The kc >= 8 test keeps kc - 8 from wrapping around.
    for (xkb_keycode_t kc = lo; kc <= hi && kc >= 8; ++kc) {
      for (xkb_level_index_t level = 0; level < 2; ++level) {
        const xkb_keysym_t* syms = nullptr;
        if (xkb_keymap_key_get_syms_by_level(keymap_, kc, 0, level, &syms) < 1) continue;
        const uint32_t cp = xkb_keysym_to_utf32(syms[0]);
        if (cp == 0 || cp > 0xFFFF) continue;
        // emplace keeps the first key found: '*' stays Shift+8 (key code 17), although the
        // keypad's key (63) makes it too.
        typable_.emplace(static_cast<char16_t>(cp), stroke{kc - 8, level == 1});
      }
    }
    // Assignment replaces whatever the loop found, so both line ends use the main Enter key.
    typable_[u'\r'] = typable_[u'\n'] = stroke{KEY_ENTER, false};
    typable_[u'\t'] = stroke{KEY_TAB, false};
    typable_[u'\b'] = stroke{KEY_BACKSPACE, false};
    return {};
  }

  // Sends one press or release. For either Shift key the modifier mask follows at once, so that
  // the next key is already read at the right level.
  void key(uint32_t t, uint32_t code, bool down) {
    zwp_virtual_keyboard_v1_key(kbd_, t, code, down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    // The compositor takes the modifier state from this request, not from the keys.
    if (code == kShift || code == KEY_RIGHTSHIFT) {
      shift_ = down;
      zwp_virtual_keyboard_v1_modifiers(kbd_, shift_ ? 1 : 0, 0, 0, 0);
    }
  }

  // Wraps around after about 49.7 days in 32 bits; the starting point is arbitrary, so only
  // differences between times have meaning.
  static uint32_t now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
  }

  wl_display* dpy_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  zwlr_virtual_pointer_manager_v1* ptrMgr_ = nullptr;
  zwp_virtual_keyboard_manager_v1* kbdMgr_ = nullptr;
  zwlr_virtual_pointer_v1* ptr_ = nullptr;
  zwp_virtual_keyboard_v1* kbd_ = nullptr;
  std::vector<outputInfo> outputs_;
  // Set by updateBounds during open; atomic because Metric reads them on the injector's calling
  // threads and Send on its worker.
  std::atomic<int32_t> x_{0}, y_{0}, width_{0}, height_{0};
  // Wheel units not yet sent, below 120 in size between events and signed like the movement left
  // over.
  int64_t wheelX_ = 0, wheelY_ = 0;
  bool shift_ = false;
  bool untypableLogged_ = false;
  xkb_context* xkb_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  std::unordered_map<char16_t, stroke> typable_;
};

}  // namespace

base::Result<std::unique_ptr<Backend>> NewWaylandBackend() {
  auto b = std::make_unique<wlrootsBackend>();
  // On failure b is destroyed on return, and its destructor releases whatever open had obtained.
  if (auto st = b->open(); !st) return base::Fail(st.error());
  return std::unique_ptr<Backend>(std::move(b));
}

}  // namespace input
