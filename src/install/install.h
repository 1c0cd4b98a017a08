// Setup, installation and uninstallation of the Windows agent.
//
// The decisions (command lines, the service's settings, the registry values, what the message
// boxes say, which processes are ended, whether a per-user link moves to the machine) are
// portable functions below, tested natively. install_win.cpp is the thin Win32 layer that
// carries them out: elevation through ShellExecuteExW "runas", the service control manager,
// the registry, the process snapshot and the message boxes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appbase/options.h"
#include "base/errors.h"
#include "identity/identity.h"

namespace install {

namespace fs = std::filesystem;

inline constexpr const char* kServiceName = "Kestrelvane";
inline constexpr const char* kDisplayName = "Kestrelvane";
// The service operator's website, named in the service's description.
inline constexpr const char* kWebsiteDomain = "kestrelvane.com";
inline constexpr const char* kRunKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* kRunValue = "Kestrelvane";
inline constexpr const char* kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kestrelvane";
inline constexpr const char* kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\Kestrelvane";

// Message box flags (the Win32 values).
inline constexpr uint32_t kIconInformation = 0x40;
inline constexpr uint32_t kIconError = 0x10;
inline constexpr uint32_t kAlwaysOnTop = 0x50000;  // MB_SETFOREGROUND | MB_TOPMOST
inline constexpr uint32_t kConfirmFlags = 0x50024;  // MB_YESNO | MB_ICONQUESTION | kAlwaysOnTop
inline constexpr uint32_t kErrorCancelled = 1223;   // ERROR_CANCELLED: the elevation prompt was declined

inline constexpr const char* kNotInstalledTitle = "Kestrelvane wasn't installed";
inline constexpr const char* kNotInstalledText =
    "Windows asked for permission to install Kestrelvane, and it wasn't given.\n\n"
    "Open the file again and choose Yes to install it.";
inline constexpr const char* kInstallFailedTitle = "Kestrelvane couldn't be installed";
inline constexpr const char* kConfirmTitle = "Remove Kestrelvane?";
inline constexpr const char* kRemovedTitle = "Kestrelvane was removed";
inline constexpr const char* kRemovedText = "Kestrelvane has been removed from this computer.";
inline constexpr const char* kRemoveFailedTitle = "Kestrelvane couldn't be removed";

// The service's settings written at install (the Win32 values).
struct serviceConfig {
  std::string name = kServiceName;
  std::string displayName = kDisplayName;
  std::string description;
  uint32_t serviceType = 0x10;  // SERVICE_WIN32_OWN_PROCESS
  uint32_t startType = 2;       // SERVICE_AUTO_START
  uint32_t errorControl = 1;    // SERVICE_ERROR_NORMAL
  bool delayedAutoStart = false;
  uint32_t sidType = 0;         // SERVICE_SID_TYPE_NONE
  std::string commandLine;
  // Restart after each delay (milliseconds); the count resets after resetSeconds.
  std::vector<uint32_t> restartDelaysMs{5000, 10000, 30000};
  uint32_t resetSeconds = 86400;
  bool failureActionsOnNonCrash = true;
};

std::string serviceDescription();
serviceConfig serviceConfiguration(const fs::path& installedExe, const app::options& o);

// Command lines and argument lists, quoted by the standard Windows rules.
std::string serviceCommandLine(const fs::path& installedExe, const app::options& o);
std::string trayCommandLine(const fs::path& installedExe, const app::options& o);
std::string uninstallString(const fs::path& installedExe);
// "install", the pass-through options, and "-team" with the key when there is one.
std::vector<std::string> installerArgs(const app::options& o);
// "tray", the pass-through options, and "-link" when asked.
std::vector<std::string> trayArgs(const app::options& o, bool link);
// The website's dashboard: the Web option without trailing "/" and "/dashboard".
std::string dashboardURL(std::string_view web);

// One registry value: a REG_SZ text or a REG_DWORD number.
struct regValue {
  std::string name;
  bool number = false;
  std::string text;
  uint32_t value = 0;
  bool operator==(const regValue&) const = default;
};
// Size in KiB rounded down; 0 when unknown (and at most what a DWORD holds).
uint32_t estimatedSizeKiB(std::optional<uint64_t> bytes);
// The uninstall entry's values: the texts, then the three numbers in their fixed order.
std::vector<regValue> uninstallValues(const fs::path& installedExe, const fs::path& installFolder,
                                      const app::options& o, std::optional<uint64_t> exeBytes);

// Message boxes.
struct messageBoxText {
  std::string title, text;
  uint32_t flags = 0;  // without kAlwaysOnTop, which messageBox adds
};
// The box shown when the data folders cannot be prepared, and after any later install failure.
messageBoxText dataFoldersBox(const fs::path& dataFolder, const base::Error& err);
messageBoxText installFailedBox(const base::Error& err, const fs::path& installLog);
// The uninstall confirmation's text: the website without a leading "https://".
std::string confirmText(std::string_view web);

// What setup does with the elevated installer's result.
struct setupOutcome {
  std::optional<messageBoxText> box;
  base::Error err;  // setup's result
  bool startTray = false;
};
setupOutcome afterInstaller(uint32_t exitCode, const base::Error& startErr);
// What the unelevated uninstall does with the elevated copy's result.
struct uninstallOutcome {
  std::optional<messageBoxText> box;
  base::Error err;
};
uninstallOutcome afterUninstaller(uint32_t exitCode, const base::Error& startErr);

// Whether an image name (from a process snapshot) is a copy of the agent.
bool isAgentImage(std::string_view imageName);
// Whether killAgentProcesses ends this process: a copy of the agent other than the caller and
// the caller's parent (the setup or uninstall process that waits for it).
bool shouldEnd(uint32_t pid, std::string_view imageName, uint32_t self, uint32_t parent);

// The command cmd.exe runs after uninstall to remove the install folder once this process has
// ended: about two seconds of loopback pings, then rmdir.
std::string removeFolderCommand(const fs::path& installFolder);

// Writes the team key file (created or truncated; the key exactly, no line end).
base::Status writeTeamKey(const fs::path& path, const std::string& team);

// Moves a link made by an earlier portable run of this user into the machine store: only one
// against the same server, and only when the machine store holds no identity. Logs what it did.
void migrateUserIdentity(const std::string& server, const identity::Store& user, const identity::Store& machine);

// The roles (install_win.cpp; on other systems they say they need Windows).
base::Status runSetup(const app::options& o);
base::Status runInstall(const app::options& o);
// args: what followed the command word "uninstall" (handed on when it restarts elevated).
base::Status runUninstall(const app::options& o, const std::vector<std::string>& args);

}  // namespace install
