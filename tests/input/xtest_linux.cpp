// Input injected through XTest arrives at an X client: a window of this test on a private Xvfb.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
// Xlib defines Status as a macro; the project's base::Status is meant below.
#undef Status

#include <chrono>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "input/input.h"
#include "xvfb.h"

namespace input {
namespace {

constexpr int kWidth = 1280, kHeight = 720;

class XTestInjection : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.ok());
    dpy_ = XOpenDisplay(xvfb_.name().c_str());
    ASSERT_NE(dpy_, nullptr);
    XSetWindowAttributes a{};
    a.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                   StructureNotifyMask;
    a.override_redirect = True;
    win_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, kWidth, kHeight, 0, CopyFromParent, InputOutput,
                         CopyFromParent, CWEventMask | CWOverrideRedirect, &a);
    XMapRaised(dpy_, win_);
    Await([](const XEvent& e) { return e.type == MapNotify; });
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    XSync(dpy_, False);
    auto inj = Injector::New(BackendOptions{.display = xvfb_.name()});
    ASSERT_TRUE(inj) << inj.error().Message();
    inj_ = std::move(*inj);
    inj_->SetTarget(0, 0, kWidth, kHeight);
  }

  void TearDown() override {
    inj_.reset();
    if (dpy_) XCloseDisplay(dpy_);
  }

  // Reads events until one satisfies done (true) or two seconds pass (false); keeps them all.
  bool Await(const std::function<bool(const XEvent&)>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline) {
      while (XPending(dpy_)) {
        XEvent e;
        XNextEvent(dpy_, &e);
        events_.push_back(e);
        if (done(e)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Events of the given type received so far.
  std::vector<XEvent> OfType(int type) const {
    std::vector<XEvent> out;
    for (const auto& e : events_)
      if (e.type == type) out.push_back(e);
    return out;
  }

  // The first-level symbol the server maps a key code to right now.
  KeySym ServerKeysym(KeyCode kc) {
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(dpy_, kc, 1, &per);
    KeySym s = syms && per > 0 ? syms[0] : NoSymbol;
    if (syms) XFree(syms);
    return s;
  }

  testsupport::Xvfb xvfb_{kWidth, kHeight};
  Display* dpy_ = nullptr;
  Window win_ = 0;
  std::unique_ptr<Injector> inj_;
  std::vector<XEvent> events_;
};

// The symbol each key types at its first level in the server's default (US) layout.
const std::map<std::string_view, KeySym> kUSLayout = {
    {"Escape", XK_Escape}, {"Digit1", XK_1}, {"Digit2", XK_2}, {"Digit3", XK_3}, {"Digit4", XK_4},
    {"Digit5", XK_5}, {"Digit6", XK_6}, {"Digit7", XK_7}, {"Digit8", XK_8}, {"Digit9", XK_9},
    {"Digit0", XK_0}, {"Minus", XK_minus}, {"Equal", XK_equal}, {"Backspace", XK_BackSpace},
    {"Tab", XK_Tab}, {"KeyQ", XK_q}, {"KeyW", XK_w}, {"KeyE", XK_e}, {"KeyR", XK_r}, {"KeyT", XK_t},
    {"KeyY", XK_y}, {"KeyU", XK_u}, {"KeyI", XK_i}, {"KeyO", XK_o}, {"KeyP", XK_p},
    {"BracketLeft", XK_bracketleft}, {"BracketRight", XK_bracketright}, {"Enter", XK_Return},
    {"ControlLeft", XK_Control_L}, {"KeyA", XK_a}, {"KeyS", XK_s}, {"KeyD", XK_d}, {"KeyF", XK_f},
    {"KeyG", XK_g}, {"KeyH", XK_h}, {"KeyJ", XK_j}, {"KeyK", XK_k}, {"KeyL", XK_l},
    {"Semicolon", XK_semicolon}, {"Quote", XK_apostrophe}, {"Backquote", XK_grave},
    {"ShiftLeft", XK_Shift_L}, {"Backslash", XK_backslash}, {"KeyZ", XK_z}, {"KeyX", XK_x},
    {"KeyC", XK_c}, {"KeyV", XK_v}, {"KeyB", XK_b}, {"KeyN", XK_n}, {"KeyM", XK_m},
    {"Comma", XK_comma}, {"Period", XK_period}, {"Slash", XK_slash}, {"ShiftRight", XK_Shift_R},
    {"NumpadMultiply", XK_KP_Multiply}, {"AltLeft", XK_Alt_L}, {"Space", XK_space},
    {"CapsLock", XK_Caps_Lock}, {"F1", XK_F1}, {"F2", XK_F2}, {"F3", XK_F3}, {"F4", XK_F4},
    {"F5", XK_F5}, {"F6", XK_F6}, {"F7", XK_F7}, {"F8", XK_F8}, {"F9", XK_F9}, {"F10", XK_F10},
    {"ScrollLock", XK_Scroll_Lock}, {"Numpad7", XK_KP_Home}, {"Numpad8", XK_KP_Up},
    {"Numpad9", XK_KP_Prior}, {"NumpadSubtract", XK_KP_Subtract}, {"Numpad4", XK_KP_Left},
    {"Numpad5", XK_KP_Begin}, {"Numpad6", XK_KP_Right}, {"NumpadAdd", XK_KP_Add},
    {"Numpad1", XK_KP_End}, {"Numpad2", XK_KP_Down}, {"Numpad3", XK_KP_Next},
    {"Numpad0", XK_KP_Insert}, {"NumpadDecimal", XK_KP_Delete}, {"IntlBackslash", XK_less},
    {"F11", XK_F11}, {"F12", XK_F12}, {"NumpadEnter", XK_KP_Enter}, {"ControlRight", XK_Control_R},
    {"NumpadDivide", XK_KP_Divide}, {"PrintScreen", XK_Print}, {"AltRight", XK_Alt_R},
    {"Home", XK_Home}, {"ArrowUp", XK_Up}, {"PageUp", XK_Prior}, {"ArrowLeft", XK_Left},
    {"ArrowRight", XK_Right}, {"End", XK_End}, {"ArrowDown", XK_Down}, {"PageDown", XK_Next},
    {"Insert", XK_Insert}, {"Delete", XK_Delete}, {"MetaLeft", XK_Super_L},
    {"MetaRight", XK_Super_R}, {"ContextMenu", XK_Menu}, {"NumLock", XK_Num_Lock},
    {"Pause", XK_Pause},
};

TEST_F(XTestInjection, EveryKeyOfTheMapReachesItsKey) {
  ASSERT_EQ(kUSLayout.size(), KeyMap().size());
  for (const auto& e : KeyMap()) {
    inj_->Key(e.name, true);
    inj_->Key(e.name, false);
  }
  size_t n = 0;
  ASSERT_TRUE(Await([&](const XEvent& e) { return e.type == KeyRelease && ++n == KeyMap().size(); }));
  auto presses = OfType(KeyPress), releases = OfType(KeyRelease);
  ASSERT_EQ(presses.size(), KeyMap().size());
  for (size_t i = 0; i < presses.size(); ++i) {
    std::string_view name = KeyMap()[i].name;
    EXPECT_EQ(presses[i].xkey.window, win_);
    EXPECT_EQ(releases[i].xkey.keycode, presses[i].xkey.keycode) << name;
    KeySym got = ServerKeysym(static_cast<KeyCode>(presses[i].xkey.keycode));
    EXPECT_EQ(got, kUSLayout.at(name)) << name << " typed " << XKeysymToString(got);
  }
}

TEST_F(XTestInjection, PointerMovesToTheMappedPixel) {
  // A display of 641 × 321 at (100, 50): its corners and centre are whole pixels.
  inj_->SetTarget(100, 50, 641, 321);
  struct tc {
    double nx, ny;
    int x, y;
  };
  const tc cases[] = {{0.5, 0.5, 420, 210}, {0, 0, 100, 50}, {1, 1, 740, 370}, {-1, 2, 100, 370}};
  for (const auto& c : cases) {
    inj_->Move(c.nx, c.ny);
    EXPECT_TRUE(Await([&](const XEvent& e) {
      return e.type == MotionNotify && e.xmotion.x_root == c.x && e.xmotion.y_root == c.y;
    })) << "no motion to " << c.x << "," << c.y;
  }
}

TEST_F(XTestInjection, ButtonsAndWheelArriveAsXButtons) {
  inj_->SetTarget(0, 0, kWidth, kHeight);
  inj_->Move(0.25, 0.5);
  for (int b : {0, 1, 2, 3, 4}) {
    inj_->Button(b, true);
    inj_->Button(b, false);
  }
  inj_->Wheel(0, 240);   // two notches up
  inj_->Wheel(0, -120);  // one down
  inj_->Wheel(-120, 0);  // one left
  inj_->Wheel(120, 0);   // one right
  inj_->Wheel(0, 60);    // half a notch: nothing yet
  inj_->Wheel(0, 60);    // the other half: one up
  inj_->Button(5, true);  // not a browser button: ignored
  const std::vector<unsigned> want = {1, 2, 3, 8, 9, 4, 4, 5, 6, 7, 4};
  size_t n = 0;
  ASSERT_TRUE(Await([&](const XEvent& e) { return e.type == ButtonRelease && ++n == want.size(); }));
  std::vector<unsigned> pressed, released;
  for (const auto& e : OfType(ButtonPress)) {
    pressed.push_back(e.xbutton.button);
    EXPECT_EQ(e.xbutton.x_root, 320);  // round(0.25 × 1279) after the round trip through 0..65535
    EXPECT_EQ(e.xbutton.y_root, 360);
  }
  for (const auto& e : OfType(ButtonRelease)) released.push_back(e.xbutton.button);
  EXPECT_EQ(pressed, want);
  EXPECT_EQ(released, want);
}

// The code point a key symbol stands for (Latin-1 and Unicode symbols).
char32_t CodePoint(KeySym s) {
  if ((s & 0xFF000000) == 0x01000000) return static_cast<char32_t>(s & 0xFFFFFF);
  if (s <= 0xFF) return static_cast<char32_t>(s);
  if (s == XK_EuroSign) return 0x20AC;
  return 0;
}

TEST_F(XTestInjection, TextIsTypedEvenWithoutAKeyForIt) {
  // é and € have no key in the US layout, 😀 none anywhere; 'a' has one, 'Z' only with Shift.
  inj_->Text("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80Z");
  const std::u32string want = U"aé€😀Z";
  size_t n = 0;
  ASSERT_TRUE(Await([&](const XEvent& e) { return e.type == KeyRelease && ++n == want.size(); }));
  std::u32string got;
  for (const auto& e : OfType(KeyPress)) got.push_back(CodePoint(ServerKeysym(static_cast<KeyCode>(e.xkey.keycode))));
  EXPECT_EQ(got, want);
  for (const auto& e : OfType(KeyPress)) EXPECT_EQ(e.xkey.state & ShiftMask, 0u);
}

TEST_F(XTestInjection, SpareKeysAreRecycledAndRestoredAtTheEnd) {
  // More distinct characters than spare key codes: each still types itself.
  std::u32string want;
  for (char32_t c = 0x3B1; c < 0x3B1 + 24; ++c) want.push_back(c);  // Greek α to ω
  std::string text;
  for (char32_t c : want) {
    // Two-byte UTF-8 for these code points.
    text.push_back(static_cast<char>(0xC0 | (c >> 6)));
    text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  // Keysyms are read as each press arrives, before the next press can recycle its key code.
  std::u32string got;
  for (size_t i = 0; i < text.size(); i += 2) {
    inj_->Text(text.substr(i, 2));
    ASSERT_TRUE(Await([&](const XEvent& e) { return e.type == KeyPress; }));
    got.push_back(CodePoint(ServerKeysym(static_cast<KeyCode>(events_.back().xkey.keycode))));
  }
  EXPECT_EQ(got, want);

  // The layout the server had before is back once the injector is gone.
  int minKc, maxKc, per;
  XDisplayKeycodes(dpy_, &minKc, &maxKc);
  auto snapshot = [&] {
    KeySym* s = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(minKc), maxKc - minKc + 1, &per);
    std::vector<KeySym> firsts;
    for (int i = 0; i <= maxKc - minKc; ++i) firsts.push_back(s[i * per]);
    XFree(s);
    return firsts;
  };
  inj_.reset();
  auto after = snapshot();
  for (int i = 0; i <= maxKc - minKc; ++i) {
    char32_t cp = CodePoint(after[i]);
    EXPECT_FALSE(cp >= 0x3B1 && cp < 0x3B1 + 24) << "key code " << minKc + i << " still types U+" << std::hex
                                                 << static_cast<uint32_t>(cp);
  }
}

}  // namespace
}  // namespace input
