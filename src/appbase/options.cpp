/*
 * Turns arguments into an options record, and that record into streaming limits or into arguments
 * for another copy of the program. The two directions depend on each other: passthrough leaves out
 * values equal to the built-in defaults and relies on parseCommandLine to fill them in again.
 */
#include "appbase/options.h"

#include "appbase/console.h"
#include <algorithm>

#include "base/env.h"
#include "base/flags.h"
#include "base/text.h"

namespace app {

config options::cfg() const {
  config c;
  // Clamped as 64-bit before the cast, so a huge value cannot wrap: 0 gives 1 and 240 gives 60.
  c.FPS = static_cast<int>(std::clamp<int64_t>(FPS, 1, 60));
  // Only a lower bound applies: 100000 becomes 500000, and larger values pass unchanged.
  c.Bitrate = std::max<int64_t>(Bitrate, 500000);
  c.Audio = !NoAudio;
  // Zero or a negative value keeps the time-out that config starts with.
  if (AskTimeoutMs > 0) c.AskTimeout = std::chrono::milliseconds(AskTimeoutMs);
  return c;
}

std::vector<std::string> options::passthrough() const {
  std::vector<std::string> out;
  if (Server != kDefaultServer) out.insert(out.end(), {"-server", Server});
  if (Web != kDefaultWeb) out.insert(out.end(), {"-web", Web});
  if (!Name.empty()) out.insert(out.end(), {"-name", Name});
  // The literals here and for the bitrate must match the defaults in parseCommandLine, or an
  // omitted option would change its value in the copy. Values are handed on unclamped: 240 goes
  // out as "240", and cfg limits it there.
  if (FPS != 30) out.insert(out.end(), {"-fps", std::to_string(FPS)});
  if (Bitrate != 8000000) out.insert(out.end(), {"-bitrate", std::to_string(Bitrate)});
  if (NoAudio) out.push_back("-no-audio");
  if (!Backend.empty()) out.insert(out.end(), {"-backend", Backend});
  if (AskTimeoutMs > 0) out.insert(out.end(), {"-ask-timeout-ms", std::to_string(AskTimeoutMs)});
  return out;
}

base::Result<parsedCommandLine> parseCommandLine(const std::vector<std::string>& args, std::string* usage) {
  parsedCommandLine out;
  std::vector<std::string> rest = args;
  // Only the first argument can be the command: "Install -quiet" gives "install" and leaves
  // "-quiet" to the parser, while "-lan" leaves the command empty. An empty first argument is also
  // taken off.
  if (!args.empty() && (args[0].empty() || args[0][0] != '-')) {
    out.command = base::LowerASCII(args[0]);
    rest.erase(rest.begin());
  }
  options& o = out.opts;
  base::FlagSet fs(kProgram);
  // The environment only supplies the default, so an explicit flag wins over it.
  fs.String(&o.Server, "server", base::EnvOr("KESTRELVANE_SERVER", kDefaultServer), "Kestrelvane server URL");
  fs.String(&o.Web, "web", base::EnvOr("KESTRELVANE_WEB", kDefaultWeb), "Kestrelvane website URL");
  fs.String(&o.Name, "name", "", "name for this computer in your dashboard (default: its Windows name)");
  fs.Int(&o.FPS, "fps", 30, "maximum frames per second");
  fs.Int(&o.Bitrate, "bitrate", 8000000, "target video bitrate in bits per second");
  fs.Bool(&o.NoAudio, "no-audio", false, "never send this computer's sound to viewers");
  fs.String(&o.Backend, "backend", "", "Linux: the desktop system to serve, x11 or wayland (default: Wayland when WAYLAND_DISPLAY is set)");
  fs.Bool(&o.Portable, "portable", false, "run in this console window without installing");
  fs.Bool(&o.Reset, "reset", false, "portable: forget this computer's link and link it again");
  fs.Bool(&o.NoBrowser, "no-browser", false, "portable: don't open the dashboard when linking");
  fs.Bool(&o.LAN, "lan", false, "LAN test mode: serve a local viewer page with no sign-in (prototype)");
  fs.String(&o.Addr, "addr", ":8080", "listen address for -lan mode");
  fs.String(&o.LANApps, "lanapps", "", "-lan mode, for testing: limit the viewer to these applications (comma-separated executable names)");
  fs.Int(&o.Parent, "parent", 0, "session: process id of the service");
  fs.Bool(&o.Link, "link", false, "tray: open the dashboard when a link code appears");
  fs.Bool(&o.Relaunched, "relaunched", false, "tray: restarted after an update");
  fs.Bool(&o.Quiet, "quiet", false, "uninstall: don't ask or report");
  fs.String(&o.Team, "team", "", "install: join the team with this install key (for installing on many PCs)");
  fs.Bool(&o.Version, "version", false, "print the version and exit");
  fs.Int(&o.AskTimeoutMs, "ask-timeout-ms", 0,
         "for testing: how long the question at the computer waits for an answer, in milliseconds (0: a minute)");
  // Taken after all flags are registered but before parsing, so the caller has the summary even
  // when parsing fails.
  if (usage) *usage = fs.Usage();
  if (auto st = fs.Parse(rest); !st) return base::Fail(st.error());
  return out;
}

std::string userAgentText() { return std::string("Kestrelvane-Agent/") + kVersion + " (" + osName() + ")"; }

}  // namespace app
