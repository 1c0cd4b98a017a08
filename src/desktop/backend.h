// Which of the Linux desktop systems the agent serves: X11 (XShm capture, XTest input, the X
// selections) or Wayland (the desktop portal's screen cast through PipeWire, the compositor's
// virtual input devices, the data-control clipboard). Chosen once at start from the command line
// and the environment; Windows always reports x11, which none of its backends asks.
#pragma once

#include <string_view>

#include "base/errors.h"

namespace desktop {

enum class backend { x11, wayland };

// The choice at start: forced is the -backend option ("x11", "wayland" or empty); otherwise
// Wayland when waylandDisplay is not empty or sessionType is "wayland", else X11. An unknown
// forced name is an error.
base::Result<backend> ChooseBackend(std::string_view forced, std::string_view waylandDisplay,
                                    std::string_view sessionType);

// Records the process's choice (before any capture, input or clipboard opens).
void SetBackend(backend b);
// The recorded choice; without one, the choice the environment makes (WAYLAND_DISPLAY,
// XDG_SESSION_TYPE).
backend ActiveBackend();

// "x11" or "wayland".
const char* BackendName(backend b);

}  // namespace desktop
