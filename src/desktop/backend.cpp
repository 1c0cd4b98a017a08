/*
 * Chooses between X11 and Wayland and keeps the recorded choice in one atomic, so threads may read
 * it while it is being set. Until SetBackend runs, ActiveBackend works the choice out from the
 * environment on each call and does not store it.
 */
#include "desktop/backend.h"

#include <atomic>

#include "base/env.h"

namespace desktop {

namespace {
// -1: nothing recorded yet; else the backend's value.
std::atomic<int> chosen{-1};
}  // namespace

base::Result<backend> ChooseBackend(std::string_view forced, std::string_view waylandDisplay,
                                    std::string_view sessionType) {
  // Names must match exactly, so "X11" is an error.
  if (forced == "x11") return backend::x11;
  if (forced == "wayland") return backend::wayland;
  if (!forced.empty()) return base::Fail("unknown backend " + std::string(forced) + " (x11 or wayland)");
  if (!waylandDisplay.empty() || sessionType == "wayland") return backend::wayland;
  return backend::x11;
}

void SetBackend(backend b) { chosen.store(static_cast<int>(b)); }

backend ActiveBackend() {
  const int c = chosen.load();
  if (c >= 0) return static_cast<backend>(c);
  auto b = ChooseBackend("", base::EnvOr("WAYLAND_DISPLAY", ""), base::EnvOr("XDG_SESSION_TYPE", ""));
  // With an empty forced name ChooseBackend cannot fail, so the fallback is a formality.
  return b ? *b : backend::x11;
}

const char* BackendName(backend b) { return b == backend::wayland ? "wayland" : "x11"; }

}  // namespace desktop
