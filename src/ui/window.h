// One window of the agent at the computer (the session banner, the quick-support window, the
// question), made and run by the platform's window base: window_x11.cpp (Xlib and Xft, its own X
// connection) or window_win.cpp (Win32 and GDI). What the window shows and how it reacts is a
// Content, which is portable.
//
// Threads: the window lives on a thread the Window owns (joined when it is destroyed: never
// detached). Every Content callback runs on that thread. Show, Hide, Refresh and Close may be
// called from any thread and only ask the window's thread to act; Content keeps whatever it
// shares with other threads under its own lock.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "ui/dialog.h"
#include "ui/layout.h"

namespace ui {

enum class Kind {
  // No frame, above every window, never activated or given the keyboard (X11: override-redirect;
  // Win32: a topmost tool popup). Made hidden; placed where Content::Place says.
  Bar,
  // A fixed-size window with a title bar (close and minimise), centred on the primary monitor
  // and shown when made.
  Dialog,
};

struct Setup {
  Kind kind = Kind::Dialog;
  std::string title;
  std::string className;  // the Win32 window class; the X11 WM_CLASS class
  std::string instance;   // the X11 WM_CLASS name
  std::string logName;    // what log lines start with ("banner", "quick support window", ...)
  std::string display;    // the X display ("" is DISPLAY); Windows ignores it
  bool above = false;     // Dialog: kept above other windows
  bool focus = false;     // Dialog: takes the keyboard when shown
  Colour background = dialog::kBackground;  // behind the first paint, and a Dialog's title bar on Windows
  // Bar on Windows: kept out of screen capture; when Windows refuses, this line is logged.
  std::string captureWarning;
  // Bar on X11, which cannot keep a window out of capture: logged once per process.
  std::string x11CaptureWarning;
};

enum class Key { Enter, Escape, Tab, BackTab, Left, Right, Space, Yes, No, Other };

// What the window base offers the Content (on the window's thread).
class Host {
 public:
  virtual ~Host() = default;
  // Places and paints the window again (after the Content's state changed).
  virtual void Refresh() = 0;
  // Closes the window; the loop ends after the current callback.
  virtual void Close() = 0;
  // X11: sets a UTF-8 property of the window, for tools and tests that look from outside.
  virtual void Publish(std::string_view property, std::string_view value) = 0;
};

class Content {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~Content() = default;

  // The client area in screen coordinates at the scale on the primary monitor (a Dialog's
  // position is the base's: only its size counts). Text may be measured on the canvas.
  virtual Box Place(Canvas& c, double scale, const Monitor& primary) = 0;
  // Draws the whole client area.
  virtual void Paint(Canvas& c) = 0;
  // The pointer moved to x, y (client coordinates); true where a click does something (the hand
  // cursor shows).
  virtual bool Pointer(int, int) { return false; }
  // The pointer left, or the window was hidden.
  virtual void Leave() {}
  virtual void Press(int, int) {}
  virtual void Release(int, int) {}
  virtual void KeyPressed(Key) {}
  // The title bar's close, Alt+F4, or the window manager's close: closes unless overridden.
  virtual void CloseAsked(Host& h) { h.Close(); }
  // When the Content wants Tick next (Clock::time_point::max(): never).
  virtual Clock::time_point NextTick() { return Clock::time_point::max(); }
  virtual void Tick(Clock::time_point) {}

  // Set by the base before any other call; valid until the window's thread ends.
  Host* host = nullptr;
};

class Window {
 public:
  // Makes the window on its own thread and waits up to 3 s for it. Never nullptr: Ready() says
  // whether the window exists (else Closed() is cancelled or the window is still on its way).
  static std::unique_ptr<Window> Open(Setup setup, std::shared_ptr<Content> content);
  // Closes the window and joins its thread.
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  bool Ready() const;
  // Cancelled once the window is gone (closed, failed, or its display lost).
  base::Context Closed() const;
  // Shows without activating (Bar) / raises; hides.
  void Show();
  void Hide();
  // Places and repaints (the Content's state changed).
  void Refresh();
  // Closes the window; its thread ends.
  void Close();

  struct Impl;

 private:
  explicit Window(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ui
