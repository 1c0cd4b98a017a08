// Waking a window's thread from other threads (Linux only).
//
// An X11 window here lives on a thread of its own with its own connection, and other threads
// never touch X: they change state shared with the window under a lock and then Signal, which
// ends the window thread's Wait on its connection.
#pragma once

#include "base/errors.h"

struct _XDisplay;

namespace x11 {

class Wakeup {
 public:
  Wakeup() = default;
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  ~Wakeup();

  // Makes the pipe behind it; Signal and Wait need it.
  base::Status Open();
  bool Opened() const { return fds_[1] >= 0; }

  // Wakes the window thread. A wake-up already pending is enough: none is ever lost.
  void Signal();

  // Sends what the connection holds, then waits until it has an event to take or Signal was
  // called (taking every wake-up pending), or timeoutMs passed (-1: no limit); false when
  // waiting failed. Xlib reads the socket while it flushes, so an event may already wait in its
  // own queue, where the socket shows nothing: then it returns at once.
  bool Wait(_XDisplay* dpy, int timeoutMs = -1);

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace x11
