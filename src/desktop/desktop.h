// The desktop that receives input, for portable callers. On Windows this is the input desktop
// (the user's desktop, or a secure desktop such as the lock screen or a UAC prompt) that a
// thread must be on to capture it or inject into it; on Linux there is one desktop, "default",
// and a thread never has to move.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace desktop {

// Puts the calling thread on the desktop that receives input; true when the thread moved.
base::Result<bool> FollowInputDesktop();

// The name of the calling thread's desktop, empty when it cannot be read.
std::string ThreadDesktopName();

// True for the user's ordinary desktop: the name is "default" in any case.
bool IsDefault(std::string_view name);

// Makes the process DPI-aware so that desktop coordinates are physical pixels (Windows only).
void SetDPIAware();

// Prepares the calling thread for capture and encoding for as long as the scope lives: COM in
// the multithreaded model on Windows; nothing on Linux.
class ThreadScope {
 public:
  ThreadScope();
  ~ThreadScope();
  ThreadScope(const ThreadScope&) = delete;
  ThreadScope& operator=(const ThreadScope&) = delete;

 private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace desktop
