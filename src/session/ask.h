// Asking the person at the computer whether a viewer may connect: a Yes/No question with No as
// the default and the answer when nobody answers in time.
//
// A question window of our own (question/question.h: the question, the rights asked for, the
// time left, Yes and No), always on top: on the X display on Linux; on Windows in the process's
// own interactive session, and from session 0 (a service, which has no desktop) a message box in
// the console session through WTSSendMessageW.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "question/question.h"
#include "rights/rights.h"

namespace session {

// How soon a question is withdrawn once its ctx is cancelled.
inline constexpr std::chrono::milliseconds kAskCancelGrace{2000};

// Yes only when the person answered Yes; Timeout when nobody answered within timeout; No, a
// closed box, a cancelled ctx or a question that cannot be shown all count as No. Blocks for up
// to timeout.
// asked: the rights the viewer asks for, listed in the window when given.
//
// Cancellation: once ctx is cancelled, the question leaves the screen (the window closes) and
// the call returns false within kAskCancelGrace, whatever the person does. The owner (the hub,
// when its run stops) waits that long and then leaves the call to the process's joiner, so a
// question that overstays delays no stop. The window of our own watches ctx while it waits on
// both platforms; only the Windows message box shown from session 0 cannot be withdrawn and
// stays until its own time-out.
using question::Answer;
Answer askAtComputer(const std::string& title, const std::string& text, std::chrono::milliseconds timeout,
                     const base::Context& ctx = base::Context(), const std::optional<rights::Perms>& asked = std::nullopt);

// Windows: the arguments of the WTSSendMessageW call, as the agent composes them.
struct wtsMessage {
  uint32_t session = 0;
  std::u16string title, text;
  uint32_t titleBytes = 0, textBytes = 0;  // without the terminating zero
  uint32_t style = 0;
  uint32_t timeoutSeconds = 0;
  bool wait = true;
};
// MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2 | MB_SETFOREGROUND | MB_TOPMOST.
inline constexpr uint32_t kAskStyle = 0x50124;
inline constexpr int kIDYes = 6;
inline constexpr int kIDTimeout = 32000;

// Windows hooks for tests: the session id lookups and the call itself (which returns false on
// failure and the answer otherwise). Empty restores the system's.
struct wtsHooks {
  std::function<bool(uint32_t& session)> processSession;  // ProcessIdToSessionId of this process
  std::function<uint32_t()> consoleSession;               // WTSGetActiveConsoleSessionId
  std::function<bool(const wtsMessage&, int& answer)> send;
  // The question window in the process's own session: its answer, or none when it could not be
  // shown (the message box is then used).
  std::function<std::optional<Answer>()> window;
};
void setWTSHooks(wtsHooks hooks);

// Linux: the X display the question window opens on ("" is DISPLAY); for tests and the session
// process.
void setAskDisplay(std::string display);

}  // namespace session
