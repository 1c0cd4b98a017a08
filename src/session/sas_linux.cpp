#include "session/sas.h"

namespace session {

// There is no Ctrl+Alt+Del service on Linux.
base::Status requestSAS() { return base::Fail("Ctrl+Alt+Del needs the installed Kestrelvane service"); }
bool sasAvailable() { return false; }

}  // namespace session
