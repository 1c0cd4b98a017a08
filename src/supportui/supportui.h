// The quick-support window: the support code in large type, what to do with it, a warning, a
// status line with a coloured dot, and one button, Close, which becomes End session while a
// helper is connected. Closing the window ends the quick-support run.
//
// One window per process. Open makes it on a thread of its own with its own message loop and
// returns it in every case; every operation may be called from any thread. Destroying the
// Window closes the window (if still open) and joins its thread.
//
// A Dialog window of the platform's window base (ui/window.h: GDI on Windows, Xft on X11); its
// layout, texts and colours are layout.h.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"

namespace supportui {

enum State : int {
  StateStarting = 0,
  StateWaiting = 1,
  StateConnected = 2,
  StateProblem = 3,
};

class Window {
 public:
  virtual ~Window() = default;
  // The code is replaced only when code is not empty; state and status always are. The window
  // repaints on its own thread.
  virtual void Set(const std::string& code, State state, const std::string& status) = 0;
  // Cancelled once the window is gone (or could not be made).
  virtual base::Context Closed() const = 0;
  // Asks the window to close; it is destroyed on its own thread.
  virtual void Close() = 0;
  // The End session action, run on a task of the window's own (never on its thread), so that
  // it may take time. Replaces an earlier action; empty removes it.
  virtual void SetOnEnd(std::function<void()> action) = 0;
};

// Makes the window and waits up to 3 s for it. When it could not be made, Closed() is
// cancelled already. display names the X display on Linux (empty: DISPLAY); Windows ignores it.
std::shared_ptr<Window> Open(const std::string& display = "");

}  // namespace supportui
