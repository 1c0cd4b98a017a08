// The Windows backend: SendInput on the injector's worker thread, which follows the input
// desktop so that input also reaches a secure desktop when the process may do so.
#include <windows.h>

#include <cstddef>
#include <cstring>

#include "base/errors.h"
#include "input/input.h"
#include "win/desktop.h"
#include "win/dll.h"

namespace input {

static_assert(sizeof(INPUT) == sizeof(event));
static_assert(offsetof(INPUT, mi) == offsetof(event, mi) && offsetof(INPUT, ki) == offsetof(event, ki));
static_assert(offsetof(MOUSEINPUT, mouseData) == offsetof(mouseInput, mouseData) &&
              offsetof(MOUSEINPUT, dwExtraInfo) == offsetof(mouseInput, dwExtraInfo));
static_assert(offsetof(KEYBDINPUT, dwFlags) == offsetof(keybdInput, dwFlags) &&
              offsetof(KEYBDINPUT, dwExtraInfo) == offsetof(keybdInput, dwExtraInfo));

namespace {

class sendInputBackend : public Backend {
 public:
  base::Result<bool> Follow() override { return win::FollowInputDesktop(); }

  base::Status Send(const event& ev) override {
    INPUT in;
    std::memcpy(&in, &ev, sizeof(in));
    if (SendInput(1, &in, sizeof(INPUT)) == 0) return base::Fail(win::LastError());
    return {};
  }

  int Metric(int index) override { return GetSystemMetrics(index); }

  std::string BlockedWarning(const base::Error& cause) override {
    return base::Format(
        "input: SendInput was blocked (%s). Without the Kestrelvane service, Windows blocks input into apps "
        "running as administrator and into the lock screen.",
        cause.Message().c_str());
  }
};

}  // namespace

base::Result<std::unique_ptr<Backend>> NewBackend(const BackendOptions&) {
  return std::unique_ptr<Backend>(new sendInputBackend());
}

}  // namespace input
