/*
 * Turns options, paths and the results of elevated runs into command lines, registry values, box
 * texts and outcomes that a caller then applies. The functions keep no shared state; apart from
 * the log, only writeTeamKey and migrateUserIdentity change anything outside their return values.
 * Installer, service and tray arguments all go through withPassthrough, so one set of options
 * reaches each of those roles. The two outcome functions take the start error and exit code of a
 * finished run and decide box and error together.
 */
#include "install/install.h"

#include <cerrno>
#include <cstdio>
#include <limits>

#include "appbase/paths.h"
#include "appbase/winargs.h"
#include "base/log.h"

namespace install {

namespace {

std::string exeText(const fs::path& p) { return app::pathText(p); }

// Appends after head, so the command word, and the program path where there is one, keep their
// leading places.
std::vector<std::string> withPassthrough(std::vector<std::string> head, const app::options& o) {
  for (auto& a : o.passthrough()) head.push_back(std::move(a));
  return head;
}

}  // namespace

std::string serviceDescription() {
  return std::string("Lets you reach this computer from your Kestrelvane account (") + kWebsiteDomain + ").";
}

std::string serviceCommandLine(const fs::path& installedExe, const app::options& o) {
  return app::windowsCommandLine(withPassthrough({exeText(installedExe), "service"}, o));
}

std::string trayCommandLine(const fs::path& installedExe, const app::options& o) {
  return app::windowsCommandLine(withPassthrough({exeText(installedExe), "tray"}, o));
}

std::string uninstallString(const fs::path& installedExe) {
  return app::windowsCommandLine({exeText(installedExe), "uninstall"});
}

// Sets just the two fields that depend on code or input here; name, start type, restart delays and
// the rest keep the defaults of serviceConfig.
serviceConfig serviceConfiguration(const fs::path& installedExe, const app::options& o) {
  serviceConfig c;
  c.description = serviceDescription();
  c.commandLine = serviceCommandLine(installedExe, o);
  return c;
}

std::vector<std::string> installerArgs(const app::options& o) {
  auto args = withPassthrough({"install"}, o);
  // With no key the flag is left out too, so -team never stands without a value.
  if (!o.Team.empty()) args.insert(args.end(), {"-team", o.Team});
  return args;
}

std::vector<std::string> trayArgs(const app::options& o, bool link) {
  auto args = withPassthrough({"tray"}, o);
  if (link) args.push_back("-link");
  return args;
}

std::string dashboardURL(std::string_view web) {
  while (!web.empty() && web.back() == '/') web.remove_suffix(1);
  return std::string(web) + "/dashboard";
}

uint32_t estimatedSizeKiB(std::optional<uint64_t> bytes) {
  if (!bytes) return 0;
  const uint64_t kib = *bytes / 1024;
  // Clamps instead of letting the cast wrap: 4 TiB is 4294967296 KiB, one more than fits, and
  // would otherwise become 0.
  return kib > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                     : static_cast<uint32_t>(kib);
}

std::vector<regValue> uninstallValues(const fs::path& installedExe, const fs::path& installFolder,
                                      const app::options& o, std::optional<uint64_t> exeBytes) {
  const auto text = [](const char* name, std::string v) { return regValue{.name = name, .text = std::move(v)}; };
  const auto number = [](const char* name, uint32_t v) { return regValue{.name = name, .number = true, .value = v}; };
  return {
      text("DisplayName", kDisplayName),
      text("Publisher", "Kestrelvane"),
      text("DisplayVersion", app::kVersion),
      text("DisplayIcon", exeText(installedExe)),
      text("InstallLocation", exeText(installFolder)),
      text("URLInfoAbout", o.Web),
      text("HelpLink", o.Web),
      text("UninstallString", uninstallString(installedExe)),
      number("EstimatedSize", estimatedSizeKiB(exeBytes)),
      number("NoModify", 1),
      number("NoRepair", 1),
  };
}

messageBoxText dataFoldersBox(const fs::path& dataFolder, const base::Error& err) {
  return {kInstallFailedTitle, "Setting up " + app::pathText(dataFolder) + ": " + err.Message(), kIconError};
}

messageBoxText installFailedBox(const base::Error& err, const fs::path& installLog) {
  return {kInstallFailedTitle, err.Message() + "\n\nDetails are in " + app::pathText(installLog), kIconError};
}

std::string confirmText(std::string_view web) {
  if (web.starts_with("https://")) web.remove_prefix(8);
  return "This computer will no longer be reachable from your Kestrelvane account.\n\n"
         "You can also remove it from your device list at " +
         std::string(web) + ".";
}

namespace {
// An error without a Win32 code is not a cancellation, and neither is the same number from another
// error domain.
bool cancelled(const base::Error& err) {
  const auto code = err.Code(base::Error::Domain::win32);
  return code && *code == kErrorCancelled;
}
}  // namespace

setupOutcome afterInstaller(uint32_t exitCode, const base::Error& startErr) {
  setupOutcome out;
  // Checked before the exit code, which tells nothing when the installer did not start. A declined
  // prompt leaves err empty, so setup ends without an error; any other start failure is both shown
  // and returned.
  if (startErr) {
    if (cancelled(startErr)) {
      out.box = messageBoxText{kNotInstalledTitle, kNotInstalledText, kIconInformation};
    } else {
      out.box = messageBoxText{kInstallFailedTitle, startErr.Message(), kIconError};
      out.err = startErr;
    }
    return out;
  }
  if (exitCode != 0) {
    // The installer has shown its own box.
    out.err = base::Errorf("installer exited with code %lu", static_cast<unsigned long>(exitCode));
    return out;
  }
  out.startTray = true;
  return out;
}

uninstallOutcome afterUninstaller(uint32_t exitCode, const base::Error& startErr) {
  uninstallOutcome out;
  // The box depends on the start error alone; a nonzero exit code sets err below without adding
  // one.
  if (startErr && !cancelled(startErr)) out.box = messageBoxText{kRemoveFailedTitle, startErr.Message(), kIconError};
  if (exitCode == 0) {
    // A declined prompt ends with the cancellation error (status 1) and no box.
    out.err = startErr;
  } else {
    out.err = base::Errorf("uninstaller exited with code %lu", static_cast<unsigned long>(exitCode));
  }
  return out;
}

bool isAgentImage(std::string_view imageName) {
  std::string lower;
  // Lowers ASCII letters only, independent of the locale. Matching just the start and the end also
  // catches renamed copies such as "Kestrelvane-Agent (1).exe".
  for (char c : imageName) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  return lower.starts_with("kestrelvane-agent") && lower.ends_with(".exe");
}

bool shouldEnd(uint32_t pid, std::string_view imageName, uint32_t self, uint32_t parent) {
  return pid != self && pid != parent && isAgentImage(imageName);
}

std::string removeFolderCommand(const fs::path& installFolder) {
  // The single & runs rmdir whatever ping returns, and the quotes keep a path with spaces in one
  // piece.
  return "ping -n 3 127.0.0.1 >nul & rmdir /s /q \"" + app::pathText(installFolder) + "\"";
}

base::Status writeTeamKey(const fs::path& path, const std::string& team) {
  std::FILE* f = app::openFile(path, "wb");
  if (!f) return base::Fail(base::Error::Posix(errno).Wrap("create " + app::pathText(path)));
  const bool wrote = std::fwrite(team.data(), 1, team.size(), f) == team.size();
  // Closes even after a short write, and checks the result because buffered bytes may not reach
  // the disk until fclose flushes them.
  const bool closed = std::fclose(f) == 0;
  if (!wrote || !closed) return base::Fail("write " + app::pathText(path) + " failed");
  return {};
}

void migrateUserIdentity(const std::string& server, const identity::Store& user, const identity::Store& machine) {
  auto mine = user.Load();
  if (!mine || !mine->has_value() || (*mine)->DeviceID.empty()) return;
  const identity::Identity& id = **mine;
  if (id.Server != server) return;
  if (auto existing = machine.Load(); existing && existing->has_value() && !(*existing)->DeviceID.empty()) return;
  // Saved before the user's copy is deleted, so a failed save leaves the existing link where it
  // was.
  if (auto st = machine.Save(id); !st) {
    base::Logf("move device identity: %s", st.error().Message().c_str());
    return;
  }
  (void)user.Delete();
  base::Logf("kept this computer's existing link (device %s)", id.DeviceID.c_str());
}

}  // namespace install
