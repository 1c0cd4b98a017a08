// Linux has no tray icon: the portable run shows its state in its console.
#include "app/roles.h"
#include "app/tray.h"

namespace app {

base::Status startInstalledExe(const std::vector<std::string>&) { return base::Fail(roleNeedsWindows("tray")); }

base::Status runTray(const options& o) { return runTrayWith(o, trayEnv{}); }

base::Status runTrayWith(const options&, trayEnv) { return base::Fail(roleNeedsWindows("tray")); }

}  // namespace app
