#include "app/roles.h"

#include <string_view>

#include "appbase/console.h"
#include "app/dispatch.h"
#include "tray/app.h"
#include "base/errors.h"

namespace app {

roles builtinRoles(roleFunc portable, roleFunc support) {
  // Roles of an installed Windows agent say on Linux that they need Windows; roles that are
  // not built yet say so on both.
  const bool windows = std::string_view(osName()) == "windows";
  auto unavailable = [windows](std::string role, bool windowsOnly) -> roleFunc {
    return [role, windowsOnly, windows](const options&) -> base::Status {
      return base::Fail(windowsOnly && !windows ? roleNeedsWindows(role) : roleNotAvailable(role));
    };
  };
  roles r;
  r.portable = std::move(portable);
  r.support = support ? std::move(support) : unavailable("support", false);
  r.setup = unavailable("setup", true);
  r.install = unavailable("install", true);
  r.uninstall = unavailable("uninstall", true);
  r.service = unavailable("service", true);
  r.session = unavailable("session", true);
  r.tray = tray::runTray;  // says on Linux that it needs Windows
  return r;
}

}  // namespace app
