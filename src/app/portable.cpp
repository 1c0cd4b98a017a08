#include "app/console.h"
#include "app/paths.h"
#include "app/roles.h"
#include "banner/banner.h"
#include "base/context.h"
#include "base/log.h"
#include "cloud/link.h"
#include "desktop/desktop.h"
#include "identity/identity.h"
#include "lan/lan.h"

namespace app {

namespace {

// The cloud part of the portable run as far as this version goes: forget the link when asked,
// then load the identity for the server or link this computer.
base::Status runPortableCloud(const base::Context& ctx, const options& o, const identity::Store& store) {
  if (o.Reset) {
    if (auto s = cloud::forget(store); !s) return s;
  }
  cloud::linkOptions lo;
  lo.Server = o.Server;
  lo.Web = o.Web;
  lo.Name = o.Name;
  lo.NoBrowser = o.NoBrowser;
  lo.Store = store;
  lo.TeamKeyPath = pathText(teamKeyPath());
  lo.Color = colorEnabled();
  auto id = cloud::identityFor(ctx, lo);
  if (!id) return base::Fail(id.error());
  base::Logf("this computer is device %s of %s", id->DeviceID.c_str(), id->Server.c_str());
  // The signaling connection that takes it online is not part of this version yet.
  return base::Fail(base::Error::New("going online needs the signaling client, which this version does not have yet"));
}

}  // namespace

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
  auto store = identity::UserStore();
  if (!store) return base::Fail(store.error());
  base::SignalWatch watch{base::Context()};
  auto s = runPortableCloud(watch.Ctx(), o, *store);
  if (!s && base::IsCancelled(s.error())) base::Log("stopped");
  return s;
}

}  // namespace app
