#include "desktop/desktop.h"

namespace desktop {

// An X display has one desktop; threads never move.
base::Result<bool> FollowInputDesktop() { return false; }
std::string ThreadDesktopName() { return "default"; }
// X coordinates are physical pixels already.
void SetDPIAware() {}

struct ThreadScope::state {};

ThreadScope::ThreadScope() = default;
ThreadScope::~ThreadScope() = default;

}  // namespace desktop
