// Linux has no tray icon: the portable run shows its state in its console.
#include "appbase/unavailable.h"
#include "tray/app.h"

namespace tray {

base::Status startInstalledExe(const std::vector<std::string>&) { return base::Fail(app::roleNeedsWindows("tray")); }

base::Status runTray(const app::options& o) { return runTrayWith(o, trayEnv{}); }

base::Status runTrayWith(const app::options&, trayEnv) { return base::Fail(app::roleNeedsWindows("tray")); }

}  // namespace tray
