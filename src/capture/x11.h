// The X11 backend's entry points with an explicit X display (Linux only). List and Open use the
// DISPLAY environment variable, the display the agent runs on; tests pass their own server.
#pragma once

#include "capture/capture.h"

namespace capture::x11 {

// xdisplay: an X display name such as ":1"; empty means the DISPLAY environment variable.
base::Result<std::vector<Display>> List(const std::string& xdisplay);
base::Result<std::unique_ptr<Capturer>> Open(const std::string& xdisplay, const std::string& name);

}  // namespace capture::x11
