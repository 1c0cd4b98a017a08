/*
 * Builds the role table with a working portable run; each other role gets a function that returns
 * a "not available" error carrying its own name.
 */
#include "app/dispatch.h"
#include "app/roles.h"

namespace app {

namespace {
roleFunc notYet(const std::string& role) {
  return [role](const options&) -> base::Status { return base::Fail(roleNotAvailable(role)); };
}
}  // namespace

roles builtinRoles() {
  roles r;
  r.portable = runPortable;
  r.support = notYet("support");
  r.setup = notYet("setup");
  r.install = notYet("install");
  r.uninstall = notYet("uninstall");
  r.service = notYet("service");
  r.session = notYet("session");
  r.tray = notYet("tray");
  return r;
}

}  // namespace app
