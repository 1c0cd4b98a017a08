/*
 * Builds the role table in which only the portable run does real work; the support role reports
 * that it is not available, and the others return an error saying they need Windows.
 */
#include "app/dispatch.h"
#include "app/roles.h"

namespace app {

namespace {
roleFunc windowsOnly(const std::string& role) {
  return [role](const options&) -> base::Status { return base::Fail(roleNeedsWindows(role)); };
}
}  // namespace

roles builtinRoles() {
  roles r;
  r.portable = runPortable;
  r.support = [](const options&) -> base::Status { return base::Fail(roleNotAvailable("support")); };
  r.setup = windowsOnly("setup");
  r.install = windowsOnly("install");
  r.uninstall = windowsOnly("uninstall");
  r.service = windowsOnly("service");
  r.session = windowsOnly("session");
  r.tray = windowsOnly("tray");
  return r;
}

}  // namespace app
