// Asking the person at the computer whether a viewer may connect: a Yes/No question with No as
// the default and the answer when nobody answers in time.
//
// Windows: a message box in the interactive session (WTSSendMessageW, which works from the
// service's session too). Linux: a small always-on-top question window of our own on the X
// display.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"

namespace session {

// How soon a question is withdrawn once its ctx is cancelled.
inline constexpr std::chrono::milliseconds kAskCancelGrace{2000};

// True only when the person answered Yes; No, a closed box, no answer within timeout, a
// cancelled ctx or a question that cannot be shown all count as No. Blocks for up to timeout.
//
// Cancellation: once ctx is cancelled, the question leaves the screen and the call returns
// false within kAskCancelGrace, whatever the person does. The owner (the hub, when its run
// stops) waits that long and then leaves the call to the process's joiner, so a question that
// overstays delays no stop but stays on screen until its own time-out. Windows: the blocking
// WTSSendMessageW must not outlast the cancellation (close the box, answered No, through its
// window, or ask in rounds of a few seconds that look at ctx between them); Linux: the window
// watches ctx while it waits.
bool askAtComputer(const std::string& title, const std::string& text, std::chrono::seconds timeout,
                   const base::Context& ctx = base::Context());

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

// Windows hooks for tests: the session id lookups and the call itself (which returns false on
// failure and the answer otherwise). Empty restores the system's.
struct wtsHooks {
  std::function<bool(uint32_t& session)> processSession;  // ProcessIdToSessionId of this process
  std::function<uint32_t()> consoleSession;               // WTSGetActiveConsoleSessionId
  std::function<bool(const wtsMessage&, int& answer)> send;
};
void setWTSHooks(wtsHooks hooks);

// Linux: the X display the question window opens on ("" is DISPLAY), and a scale for its
// timeout (tests shorten the minute); both for tests and the session process.
void setAskDisplay(std::string display);
void setAskTimeoutForTests(std::chrono::milliseconds timeout);

}  // namespace session
