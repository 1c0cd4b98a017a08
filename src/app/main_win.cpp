#include <windows.h>

#include <string>
#include <vector>

#include "app/dispatch.h"
#include "app/roles.h"
#include "quicksupport/run.h"
#include "base/text.h"
#include "appbase/paths.h"
#include "install/install.h"
#include "service/service.h"
#include "update/update.h"

namespace {

// The installed service, with self-update as its third task.
base::Status runInstalledService(const app::options& o) {
  service::serviceTasks tasks = service::defaultTasks(o);
  tasks.updater = [o](const base::Context& ctx, std::function<void()> onUpdated) {
    update::options u;
    u.web = o.Web;
    u.ownVersion = app::kVersion;
    u.installedExe = app::installedExe();
    u.updateDir = app::privateDir() / "update";
    u.userAgent = app::userAgentText();
    update::runUpdater(ctx, onUpdated, u);
  };
  return service::runServiceAs(service::kServiceName, o, std::move(tasks));
}

}  // namespace

// A windowed program: it starts without a console; the roles that print attach one.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(base::Narrow(argv[i]));
  wchar_t exe[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, exe, static_cast<DWORD>(std::size(exe)));
  app::roles r = app::builtinRoles(app::runPortable, quicksupport::runSupport);
  r.service = runInstalledService;
  r.session = app::runSession;
  r.setup = install::runSetup;
  r.install = install::runInstall;
  // The elevated copy of "uninstall" gets the arguments that followed the command word.
  std::vector<std::string> after;
  if (!args.empty() && !args[0].empty() && args[0][0] != '-') after.assign(args.begin() + 1, args.end());
  r.uninstall = [after](const app::options& o) { return install::runUninstall(o, after); };
  return app::dispatch(args, base::Narrow(std::wstring_view(exe, n)), r);
}
