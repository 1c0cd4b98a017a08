// The session process of an installed agent: started by the service in the console session,
// it runs the cloud loop with the machine's identity, keeps the status file for the tray and
// ends itself when the service's process goes away.
#include "appbase/paths.h"
#include "app/roles.h"
#include "appbase/status.h"
#include "banner/banner.h"
#include "base/context.h"
#include "base/log.h"
#include "cloud/run.h"
#include "desktop/desktop.h"
#include "identity/identity.h"
#include "service/parent.h"
#include "session/hub.h"

#include <thread>

namespace app {

base::Status runSession(const options& o) {
  // The log file "session", the start line, and the watch on the service's process.
  std::unique_ptr<service::parentWatch> parent = service::beginSession(o);
  desktop::SetDPIAware();

  statusWriter status(agentStatus{.Version = kVersion, .Web = o.Web});
  status.set(agentStatus{.State = "offline", .Detail = "starting"});
  base::Context heartbeatCtx = base::Context().WithCancel();
  std::jthread heartbeat([&] { status.heartbeat(heartbeatCtx); });

  std::shared_ptr<banner::Banner> b = banner::Start();
  const config c = o.cfg();

  cloud::cloudOptions co;
  co.Server = o.Server;
  co.Web = o.Web;
  co.Name = o.Name;
  co.Reset = false;
  co.NoBrowser = false;
  co.Headless = true;
  co.Store = identity::Store(pathText(deviceIdentityPath()), true);
  co.TeamKeyPath = pathText(teamKeyPath());
  // One set of hub dependencies for the run: its hubs' sessions share what the encoders found out.
  co.NewHub = [c, b, d = session::hubDeps{}] { return session::hub::newHub(c, b, d); };
  co.OnState = [&status](const cloud::LinkState& s) {
    status.set(agentStatus{.State = s.State, .Code = s.Code, .CodeExpires = s.CodeExpires, .Device = s.Device,
                           .Detail = s.Detail});
  };
  // Never cancelled: the process ends through its parent watch or the supervisor.
  base::Error err = cloud::runCloud(base::Context(), co);
  heartbeatCtx.Cancel();
  heartbeat.join();
  if (err) return base::Fail(err);
  return {};
}

}  // namespace app
