// The Wayland backend's entry points (Linux only): the monitors the portal's screen cast shares.
#pragma once

#include "capture/capture.h"

namespace capture::wayland {

// The monitors of the current (or last) screen cast; an error when the person refused it.
base::Result<std::vector<Display>> List();
// Starts the screen cast when none runs (the portal may ask the person) and opens the named
// monitor's stream, or the best substitute.
base::Result<std::unique_ptr<Capturer>> Open(const std::string& name);

// wlroots compositors' screencopy, used where the portal cannot cast (screencopy_capturer_linux.cpp).
base::Result<std::vector<Display>> ScreencopyList();
base::Result<std::unique_ptr<Capturer>> ScreencopyOpen(const std::string& name);

}  // namespace capture::wayland
