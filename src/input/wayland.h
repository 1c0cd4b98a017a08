// The Wayland input backend (Linux only): the compositor's virtual pointer and keyboard on the
// Wayland display of WAYLAND_DISPLAY.
#pragma once

#include "input/input.h"

namespace input {

base::Result<std::unique_ptr<Backend>> NewWaylandBackend();

}  // namespace input
