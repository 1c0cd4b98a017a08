/*
 * Turns the command line into one role call and an exit status. Options are parsed first, then the
 * desktop backend is chosen and set, so every role starts with both settled. The command word, or
 * the options and program name when there is none, picks a function from the caller's table.
 */
#include "app/dispatch.h"

#include <cstdio>

#include "appbase/console.h"
#include "base/env.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/text.h"
#include "base/useragent.h"
#include "desktop/backend.h"

namespace app {

// Looks at the last path component only, in any letter case: "C:\Temp\QuickSupport (1).exe"
// matches, "/opt/quicksupport/agent" does not.
bool isQuickSupportName(const std::string& exePath) {
  const size_t slash = exePath.find_last_of("/\\");
  const std::string base = base::LowerASCII(slash == std::string::npos ? exePath : exePath.substr(slash + 1));
  for (const char* mark : {"quicksupport", "quick-support", "quick support"})
    if (base.find(mark) != std::string::npos) return true;
  return false;
}

int dispatch(const std::vector<std::string>& args, const std::string& exePath, const roles& r) {
  std::string usage;
  auto parsed = parseCommandLine(args, &usage);
  if (!parsed) {
    // The parser's own report goes to standard error as it is; when that was nowhere (a
    // windowed start), it is repeated on the console attached now.
    const auto& err = parsed.error();
    if (!err.Is(base::ErrHelp)) std::fprintf(stderr, "%s\n", err.Message().c_str());
    std::fputs(usage.c_str(), stderr);
    if (useConsole(true)) std::fputs(usage.c_str(), stderr);
    return 2;
  }
  std::string command = parsed->command;
  const options& o = parsed->opts;
  base::SetUserAgent(userAgentText());
  auto chosen = desktop::ChooseBackend(o.Backend, base::EnvOr("WAYLAND_DISPLAY", ""), base::EnvOr("XDG_SESSION_TYPE", ""));
  if (!chosen) {
    std::fprintf(stderr, "%s\n", chosen.error().Message().c_str());
    return 2;
  }
  desktop::SetBackend(*chosen);

  if (o.Version) command = "version";
  // The program name decides last: a command word, -portable or -lan each win over it, so a
  // renamed download can still run another role.
  if (command.empty() && !o.Portable && !o.LAN && isQuickSupportName(exePath)) command = "support";

  const roleFunc* run = nullptr;
  if (command.empty()) {
    run = (o.Portable || o.LAN) ? &r.portable : &r.setup;
  } else if (command == "version") {
    useConsole(false);
    std::printf("Kestrelvane agent %s\n", kVersion);
    std::fflush(stdout);
    return 0;
  } else if (command == "install") {
    run = &r.install;
  } else if (command == "uninstall") {
    run = &r.uninstall;
  } else if (command == "service") {
    run = &r.service;
  } else if (command == "session") {
    run = &r.session;
  } else if (command == "tray") {
    run = &r.tray;
  } else if (command == "support") {
    run = &r.support;
  } else {
    useConsole(true);
    std::fprintf(stderr, "unknown command %s\n", base::Quote(command).c_str());
    return 2;
  }

  // Every branch above either set run or returned, so the pointer is valid here; the function
  // behind it may still be empty, and calling an empty std::function would throw.
  base::Status st = *run ? (*run)(o) : base::Fail("this role is not part of this build");
  if (st || base::IsCancelled(st.error())) return 0;
  base::Logf("%s: %s", command.empty() ? kProgram : command.c_str(), st.error().Message().c_str());
  return 1;
}

}  // namespace app
