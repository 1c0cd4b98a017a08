// The Linux capture follows the desktop system chosen at start: X11 or Wayland.
#include "capture/wayland.h"
#include "capture/x11.h"
#include "desktop/backend.h"

namespace capture {

base::Result<std::vector<Display>> List() {
  if (desktop::ActiveBackend() == desktop::backend::wayland) return wayland::List();
  return x11::List("");
}

base::Result<std::unique_ptr<Capturer>> Open(const std::string& name) {
  if (desktop::ActiveBackend() == desktop::backend::wayland) return wayland::Open(name);
  return x11::Open("", name);
}

}  // namespace capture
