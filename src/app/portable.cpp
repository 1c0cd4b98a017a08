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
  if (o.LAN) {
    std::vector<std::string> apps;
    for (size_t pos = 0; pos < o.LANApps.size();) {
      size_t comma = o.LANApps.find(',', pos);
      if (comma == std::string::npos) comma = o.LANApps.size();
      if (comma > pos) apps.push_back(o.LANApps.substr(pos, comma - pos));
      pos = comma + 1;
    }
    return lan::runLAN(o.Addr, c, b, std::move(apps));
  }
  // The cloud run loop and its identity store are not part of this version yet.
  return base::Fail(roleNotAvailable("portable"));
}

}  // namespace app
