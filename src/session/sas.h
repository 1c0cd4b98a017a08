// The session side of Ctrl+Alt+Del: the installed service owns the event that asks for it.
#pragma once

#include "base/errors.h"

namespace session {

// Asks the service to send Ctrl+Alt+Del. Fails with "Ctrl+Alt+Del needs the installed
// Kestrelvane service" when the service's event cannot be opened.
base::Status requestSAS();
// The service's event can be opened for waiting.
bool sasAvailable();

}  // namespace session
