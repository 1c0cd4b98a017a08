// The Windows backend: SendInput on the injector's worker thread, which follows the input
// desktop so that input also reaches a secure desktop when the process may do so.
#include <windows.h>

#include "base/errors.h"
#include "input/input.h"
#include "win/desktop.h"
#include "win/dll.h"

namespace input {

namespace {

// The SendInput record of an event.
INPUT record(const event& ev) {
  // Zeroed so that fields left unset have their neutral meaning; a time of 0, for one, lets the
  // system stamp the event itself.
  INPUT in{};
  switch (ev.type) {
    case eventType::move:
      in.type = INPUT_MOUSE;
      in.mi.dx = ev.x;
      in.mi.dy = ev.y;
      // With VIRTUALDESK, 0 to 65535 spans all monitors together, which is the range
      // Injector::Move computes; without it the primary monitor alone would be spanned.
      in.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_VIRTUALDESK | MOUSEEVENTF_ABSOLUTE;
      break;
    case eventType::button: {
      in.type = INPUT_MOUSE;
      switch (ev.button) {
        case mouseButton::left: in.mi.dwFlags = ev.down ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP; break;
        case mouseButton::middle: in.mi.dwFlags = ev.down ? MOUSEEVENTF_MIDDLEDOWN : MOUSEEVENTF_MIDDLEUP; break;
        case mouseButton::right: in.mi.dwFlags = ev.down ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_RIGHTUP; break;
        case mouseButton::back:
        case mouseButton::forward:
          in.mi.dwFlags = ev.down ? MOUSEEVENTF_XDOWN : MOUSEEVENTF_XUP;
          // Both side buttons share the XDOWN and XUP flags, so mouseData has to say which one is
          // meant.
          in.mi.mouseData = ev.button == mouseButton::back ? XBUTTON1 : XBUTTON2;
          break;
      }
      break;
    }
    case eventType::wheel:
      in.type = INPUT_MOUSE;
      in.mi.dwFlags = ev.horizontal ? MOUSEEVENTF_HWHEEL : MOUSEEVENTF_WHEEL;
      // The sign survives the cast: -120 becomes 0xFFFFFF88, which Windows reads back as a signed
      // amount.
      in.mi.mouseData = static_cast<DWORD>(ev.units);
      break;
    case eventType::key:
      in.type = INPUT_KEYBOARD;
      // A virtual key goes without KEYEVENTF_SCANCODE, since that flag makes the system ignore
      // wVk.
      if (ev.k.vk != 0) {
        in.ki.wVk = ev.k.vk;
      } else {
        in.ki.wScan = ev.k.scan;
        in.ki.dwFlags = KEYEVENTF_SCANCODE;
      }
      // Added for both kinds of key: ArrowUp needs it next to its scan code, NumLock next to its
      // virtual key.
      if (ev.k.extended) in.ki.dwFlags |= KEYEVENTF_EXTENDEDKEY;
      if (!ev.down) in.ki.dwFlags |= KEYEVENTF_KEYUP;
      break;
    case eventType::unicode:
      in.type = INPUT_KEYBOARD;
      // wVk has to stay 0 for a Unicode event. A character outside the BMP arrives as two units,
      // each sent as its own record.
      in.ki.wScan = ev.unit;
      in.ki.dwFlags = KEYEVENTF_UNICODE | (ev.down ? 0 : KEYEVENTF_KEYUP);
      break;
  }
  return in;
}

class sendInputBackend : public Backend {
 public:
  base::Result<bool> Follow() override { return win::FollowInputDesktop(); }

  base::Status Send(const event& ev) override {
    INPUT in = record(ev);
    // SendInput returns how many records it inserted, so with one record 0 is the failure. The
    // injector's worker then calls Follow and retries if the desktop changed.
    if (SendInput(1, &in, sizeof(INPUT)) == 0) return base::Fail(win::LastError());
    return {};
  }

  // The kVirtual constants equal the SM_ indices, so no translation is needed.
  int Metric(int index) override { return GetSystemMetrics(index); }

  std::string BlockedWarning(const base::Error& cause) override {
    return base::Format(
        "input: SendInput was blocked (%s). Without the Kestrelvane service, Windows blocks input into apps "
        "running as administrator and into the lock screen.",
        cause.Message().c_str());
  }
};

}  // namespace

// The options hold only an X display, which has no use here; creating this backend cannot report
// an error.
base::Result<std::unique_ptr<Backend>> NewBackend(const BackendOptions&) {
  return std::unique_ptr<Backend>(new sendInputBackend());
}

}  // namespace input
