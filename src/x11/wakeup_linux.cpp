/*
 * Interrupts a window thread's poll from other threads by writing a byte to a pipe, which is
 * polled beside the X socket and drained on waking.
 */
#include "x11/wakeup.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include <X11/Xlib.h>
#undef Status  // Xlib's, which would hide base::Status

namespace x11 {

Wakeup::~Wakeup() {
  for (int fd : fds_)
    if (fd >= 0) close(fd);
}

base::Status Wakeup::Open() {
  if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
    fds_[0] = fds_[1] = -1;
    return base::Fail(base::Error::Posix(errno).Wrap("pipe"));
  }
  return {};
}

void Wakeup::Signal() {
  const char c = 1;
  ssize_t n = write(fds_[1], &c, 1);  // a full pipe already holds a wake-up
  (void)n;
}

bool Wakeup::Wait(Display* dpy, int timeoutMs) {
  if (XEventsQueued(dpy, QueuedAfterFlush) > 0) return true;
  pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {fds_[0], POLLIN, 0}};
  // An interrupted poll, like a timeout, still returns true, so the caller must check for events
  // and changed state itself.
  if (poll(fds, 2, timeoutMs) < 0 && errno != EINTR) return false;
  if (fds[1].revents & POLLIN) {
    char buf[64];
    // The loop ends because the pipe is non-blocking: read fails once it is empty instead of
    // waiting.
    while (read(fds_[0], buf, sizeof buf) > 0) {
    }
  }
  return true;
}

}  // namespace x11
