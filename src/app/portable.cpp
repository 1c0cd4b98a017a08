#include "app/console.h"
#include "lan/lan.h"
#include "app/roles.h"
#include "banner/banner.h"
#include "base/log.h"
#include "desktop/desktop.h"

namespace app {

// The run in a console window without installing, which also leads into the LAN test mode.
base::Status runPortable(const options& o) {
  useConsole(true);
  desktop::SetDPIAware();
  std::shared_ptr<banner::Banner> b = banner::Start();
  base::Logf("Kestrelvane agent %s (portable)", kVersion);
  const config c = o.cfg();
  if (o.LAN) return lan::runLAN(o.Addr, c, b);
  // The cloud run loop and its identity store are not part of this version yet.
  return base::Fail(roleNotAvailable("portable"));
}

}  // namespace app
