/*
 * Forwards the portable desktop calls to the win helpers, with ThreadScope owning a win::comScope
 * for its lifetime.
 */
#include "desktop/desktop.h"
#include "win/com.h"
#include "win/desktop.h"

namespace desktop {

base::Result<bool> FollowInputDesktop() { return win::FollowInputDesktop(); }
std::string ThreadDesktopName() { return win::ThreadDesktopName(); }
void SetDPIAware() { win::SetDPIAware(); }

struct ThreadScope::state {
  win::comScope com;
};

ThreadScope::ThreadScope() : state_(std::make_unique<state>()) {}
// Defined here because unique_ptr can only delete a complete state.
ThreadScope::~ThreadScope() = default;

}  // namespace desktop
