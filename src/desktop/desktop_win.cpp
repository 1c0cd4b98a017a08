#include "desktop/desktop.h"
#include "win/desktop.h"

namespace desktop {

base::Result<bool> FollowInputDesktop() { return win::FollowInputDesktop(); }
std::string ThreadDesktopName() { return win::ThreadDesktopName(); }
void SetDPIAware() { win::SetDPIAware(); }

}  // namespace desktop
