#include "app/sas.h"

namespace app {

// There is no Ctrl+Alt+Del service on Linux.
base::Status requestSAS() { return base::Fail("Ctrl+Alt+Del needs the installed Kestrelvane service"); }
bool sasAvailable() { return false; }

}  // namespace app
