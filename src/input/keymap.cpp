/*
 * Translates browser key code names into scan codes or virtual keys, and those into Linux input
 * codes. One constant table feeds it all: LookupKey finds an entry by name through an index built
 * on first use, and InputCode takes the entry found and works out its Linux number from the fields
 * alone. Nothing changes after the index is built, so the pointers handed out stay valid for the
 * whole run.
 */
#include <unordered_map>

#include "input/input.h"

namespace input {

namespace {

constexpr key scan(uint16_t s) { return key{.scan = s}; }
// The extended flag tells apart keys that share a number: 0x1C is Enter when plain and NumpadEnter
// when extended.
constexpr key ext(uint16_t s) { return key{.scan = s, .extended = true}; }

// LookupKey returns pointers into this array and KeyMap a view of it, so it needs static storage.
// Names have to be unique, because the index keeps only the first entry of a name.
constexpr keyEntry kKeys[] = {
    {"Escape", scan(0x01)},
    {"Digit1", scan(0x02)}, {"Digit2", scan(0x03)}, {"Digit3", scan(0x04)}, {"Digit4", scan(0x05)},
    {"Digit5", scan(0x06)}, {"Digit6", scan(0x07)}, {"Digit7", scan(0x08)}, {"Digit8", scan(0x09)},
    {"Digit9", scan(0x0A)}, {"Digit0", scan(0x0B)},
    {"Minus", scan(0x0C)}, {"Equal", scan(0x0D)}, {"Backspace", scan(0x0E)}, {"Tab", scan(0x0F)},
    {"KeyQ", scan(0x10)}, {"KeyW", scan(0x11)}, {"KeyE", scan(0x12)}, {"KeyR", scan(0x13)},
    {"KeyT", scan(0x14)}, {"KeyY", scan(0x15)}, {"KeyU", scan(0x16)}, {"KeyI", scan(0x17)},
    {"KeyO", scan(0x18)}, {"KeyP", scan(0x19)},
    {"BracketLeft", scan(0x1A)}, {"BracketRight", scan(0x1B)}, {"Enter", scan(0x1C)}, {"ControlLeft", scan(0x1D)},
    {"KeyA", scan(0x1E)}, {"KeyS", scan(0x1F)}, {"KeyD", scan(0x20)}, {"KeyF", scan(0x21)},
    {"KeyG", scan(0x22)}, {"KeyH", scan(0x23)}, {"KeyJ", scan(0x24)}, {"KeyK", scan(0x25)},
    {"KeyL", scan(0x26)},
    {"Semicolon", scan(0x27)}, {"Quote", scan(0x28)}, {"Backquote", scan(0x29)}, {"ShiftLeft", scan(0x2A)},
    {"Backslash", scan(0x2B)},
    {"KeyZ", scan(0x2C)}, {"KeyX", scan(0x2D)}, {"KeyC", scan(0x2E)}, {"KeyV", scan(0x2F)},
    {"KeyB", scan(0x30)}, {"KeyN", scan(0x31)}, {"KeyM", scan(0x32)},
    {"Comma", scan(0x33)}, {"Period", scan(0x34)}, {"Slash", scan(0x35)}, {"ShiftRight", scan(0x36)},
    {"NumpadMultiply", scan(0x37)}, {"AltLeft", scan(0x38)}, {"Space", scan(0x39)}, {"CapsLock", scan(0x3A)},
    {"F1", scan(0x3B)}, {"F2", scan(0x3C)}, {"F3", scan(0x3D)}, {"F4", scan(0x3E)}, {"F5", scan(0x3F)},
    {"F6", scan(0x40)}, {"F7", scan(0x41)}, {"F8", scan(0x42)}, {"F9", scan(0x43)}, {"F10", scan(0x44)},
    {"ScrollLock", scan(0x46)},
    {"Numpad7", scan(0x47)}, {"Numpad8", scan(0x48)}, {"Numpad9", scan(0x49)}, {"NumpadSubtract", scan(0x4A)},
    {"Numpad4", scan(0x4B)}, {"Numpad5", scan(0x4C)}, {"Numpad6", scan(0x4D)}, {"NumpadAdd", scan(0x4E)},
    {"Numpad1", scan(0x4F)}, {"Numpad2", scan(0x50)}, {"Numpad3", scan(0x51)}, {"Numpad0", scan(0x52)},
    {"NumpadDecimal", scan(0x53)},
    {"IntlBackslash", scan(0x56)}, {"F11", scan(0x57)}, {"F12", scan(0x58)},
    {"NumpadEnter", ext(0x1C)}, {"ControlRight", ext(0x1D)}, {"NumpadDivide", ext(0x35)},
    {"PrintScreen", ext(0x37)}, {"AltRight", ext(0x38)},
    {"Home", ext(0x47)}, {"ArrowUp", ext(0x48)}, {"PageUp", ext(0x49)}, {"ArrowLeft", ext(0x4B)},
    {"ArrowRight", ext(0x4D)}, {"End", ext(0x4F)}, {"ArrowDown", ext(0x50)}, {"PageDown", ext(0x51)},
    {"Insert", ext(0x52)}, {"Delete", ext(0x53)},
    {"MetaLeft", ext(0x5B)}, {"MetaRight", ext(0x5C)}, {"ContextMenu", ext(0x5D)},
    // Pause has no plain scan code (it sends E1 1D 45) and NumLock shares 45 with it, so both go as
    // virtual keys.
    {"NumLock", key{.vk = 0x90, .extended = true}},
    {"Pause", key{.vk = 0x13}},
};
// Catches an entry lost or added by mistake; the count is also stated in the header.
static_assert(std::size(kKeys) == 105);

// Linux input code of an extended scan code, 0 when unknown.
unsigned extendedCode(uint16_t scan) {
  // The two numberings run in step only in stretches, so each code is listed. A new ext() entry in
  // the table needs a case here too, or InputCode returns 0 for it.
  switch (scan) {
    case 0x1C: return 96;   // KEY_KPENTER
    case 0x1D: return 97;   // KEY_RIGHTCTRL
    case 0x35: return 98;   // KEY_KPSLASH
    case 0x37: return 99;   // KEY_SYSRQ (Print Screen)
    case 0x38: return 100;  // KEY_RIGHTALT
    case 0x47: return 102;  // KEY_HOME
    case 0x48: return 103;  // KEY_UP
    case 0x49: return 104;  // KEY_PAGEUP
    case 0x4B: return 105;  // KEY_LEFT
    case 0x4D: return 106;  // KEY_RIGHT
    case 0x4F: return 107;  // KEY_END
    case 0x50: return 108;  // KEY_DOWN
    case 0x51: return 109;  // KEY_PAGEDOWN
    case 0x52: return 110;  // KEY_INSERT
    case 0x53: return 111;  // KEY_DELETE
    case 0x5B: return 125;  // KEY_LEFTMETA
    case 0x5C: return 126;  // KEY_RIGHTMETA
    case 0x5D: return 127;  // KEY_COMPOSE (context menu)
    default: return 0;
  }
}

}  // namespace

std::span<const keyEntry> KeyMap() { return kKeys; }

unsigned InputCode(const key& k) {
  // Virtual keys come first because their scan is 0. NumLock is extended as well, so without this
  // test it would reach extendedCode(0) and be lost.
  if (k.vk != 0) {
    switch (k.vk) {
      case 0x90: return 69;   // VK_NUMLOCK: KEY_NUMLOCK
      case 0x13: return 119;  // VK_PAUSE: KEY_PAUSE
      default: return 0;
    }
  }
  // The flag has to be tested before the plain range: 0x48 is ArrowUp (103) when extended, but
  // Numpad8 (72) when plain.
  if (k.extended) return extendedCode(k.scan);
  // Plain set-1 scan codes 01..58 are the input codes themselves.
  if (k.scan >= 0x01 && k.scan <= 0x58) return k.scan;
  // Scan code 0 and those above 0x58 end here; the Wayland backend turns the 0 into an error.
  return 0;
}

const key* LookupKey(std::string_view code) {
  // Built once, on the first call; C++ makes that initialisation thread-safe, and later calls only
  // read, so no lock is needed.
  static const std::unordered_map<std::string_view, const key*> index = [] {
    std::unordered_map<std::string_view, const key*> m;
    // Bound by reference so that &e.k points into kKeys and not at a copy that dies with the loop.
    for (const auto& e : kKeys) m.emplace(e.name, &e.k);
    return m;
  }();
  auto it = index.find(code);
  return it == index.end() ? nullptr : it->second;
}

}  // namespace input
