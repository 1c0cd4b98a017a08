#include "appbase/console.h"
#include "appbase/paths.h"
#include "app/roles.h"
#include "banner/banner.h"
#include "base/context.h"
#include "base/log.h"
#include "cloud/run.h"
#include "desktop/desktop.h"
#include "identity/identity.h"
#include "lan/lan.h"
#include "session/hub.h"

namespace app {

// The run in a console window without installing, which also leads into the LAN test mode.
base::Status runPortable(const options& o) {
  useConsole(true);
  // The agent's own name first, before anything the banner or the display may report.
  base::Logf("Kestrelvane agent %s (portable)", kVersion);
  desktop::SetDPIAware();
  std::shared_ptr<banner::Banner> b = banner::Start();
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

  auto store = identity::UserStore();
  if (!store) return base::Fail(store.error());

  base::SignalWatch watch{base::Context()};
  cloud::cloudOptions co;
  co.Server = o.Server;
  co.Web = o.Web;
  co.Name = o.Name;
  co.Reset = o.Reset;
  co.NoBrowser = o.NoBrowser;
  co.Headless = false;
  co.Store = *store;
  co.Color = colorEnabled();
  co.TeamKeyPath = pathText(teamKeyPath());
  // A fresh hub for every identity the run goes online with; each takes over the banner's
  // Disconnect action. They share one set of dependencies, and so what the encoders found out.
  co.NewHub = [c, b, d = session::hubDeps{}] { return session::hub::newHub(c, b, d); };
  base::Error err = cloud::runCloud(watch.Ctx(), co);
  if (base::IsCancelled(err)) base::Log("stopped");
  if (err) return base::Fail(err);
  return {};
}

}  // namespace app
