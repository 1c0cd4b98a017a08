// The tray application: a per-user icon that shows the installed agent's state, read from the
// status file every 2 seconds, helps the user link the computer and opens the dashboard; it
// restarts itself from the installed executable when the agent was updated.
//
// The decisions (state, icon, tooltip, menu, notifications, URLs) are portable; the role itself
// (single-instance mutex, logging, the icon window) is runTray in app_win.cpp.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "appbase/options.h"
#include "appbase/status.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/worker.h"
#include "tray/tray.h"

namespace tray {

inline constexpr std::chrono::seconds kTrayPoll{2};
// A status file written longer ago than this means the agent is not running.
inline constexpr std::chrono::seconds kStatusStale{90};

// Menu entries.
inline constexpr int kMenuDashboard = 1;
inline constexpr int kMenuLink = 2;
inline constexpr int kMenuHide = 3;
inline constexpr int kMenuStatus = 4;

// The icon's named pictures.
inline constexpr const char* kIconOn = "on";
inline constexpr const char* kIconOff = "off";
inline constexpr const char* kTrayInitialTooltip = "Kestrelvane";
// The two pictures as ICO files (built in from res/tray-on.ico and res/tray-off.ico).
std::map<std::string, std::string> trayIcons();

// Whether a status read at now is fresh: read without error and written less than 90 s ago.
bool statusRunning(const base::Result<app::agentStatus>& read, base::Instant now);
// The status's state when running, else "stopped".
std::string effectiveState(bool running, const app::agentStatus& st);

struct trayLook {
  std::string icon;
  std::string tooltip;
  bool operator==(const trayLook&) const = default;
};
trayLook lookFor(bool running, const app::agentStatus& st);
// The disabled first line of the menu.
std::string statusLine(bool running, const app::agentStatus& st);
std::vector<tray::Item> trayMenu(bool running, const app::agentStatus& st);

// The website's base URL: the status's, or the option's when the status names none.
std::string trayWeb(const app::agentStatus& st, const app::options& o);
// trayWeb without trailing "/", then "/dashboard".
std::string dashboardURLFor(const app::agentStatus& st, const app::options& o);

// What the application needs from outside; tests replace it.
struct trayEnv {
  std::function<base::Result<app::agentStatus>()> readStatus;   // default: readStatus()
  std::function<base::Instant()> now;                      // default: base::Now
  std::function<void(const std::string&)> openBrowser;     // default: cloud::openBrowser
  // Starts the installed executable with these arguments, without waiting.
  std::function<base::Status(const std::vector<std::string>&)> startInstalled;  // default: startInstalledExe
  // Told the icon once it is ready (tests watch its state); may be empty.
  std::function<void(std::shared_ptr<tray::Tray>)> onIcon;
};

// The installed executable started with args, not waited for (Windows; an error elsewhere).
base::Status startInstalledExe(const std::vector<std::string>& args);

// The notifications the application shows.
inline constexpr const char* kNoteAutoLinkTitle = "Add this PC to your account";
inline constexpr const char* kNoteLinkingTitle = "This PC isn't linked to an account";
inline constexpr const char* kNoteLinkingText = "Click here to add it to your Kestrelvane account.";
inline constexpr const char* kNoteReadyTitle = "Kestrelvane is ready";
inline constexpr const char* kNoteReadyText = "You can now reach this PC from your dashboard, even when it's locked.";
std::string autoLinkText(const std::string& code);

class trayApp {
 public:
  trayApp(app::options o, trayEnv env);
  // Stops polling and waits for the poll thread and the browser tasks.
  ~trayApp();
  trayApp(const trayApp&) = delete;
  trayApp& operator=(const trayApp&) = delete;

  // The icon's options: the pictures, "off" and "Kestrelvane" first, the menu and the actions.
  tray::Options iconOptions(std::map<std::string, std::string> icons);
  // The icon is ready: keep it and start polling on a thread of the application's own.
  void ready(std::shared_ptr<tray::Tray> t);
  // Keeps the icon without polling (tests drive pass themselves).
  void attach(std::shared_ptr<tray::Tray> t);

  // One pass of the status loop; false when the loop must end (after a relaunch).
  bool pass();
  void render(bool running, const app::agentStatus& st);
  std::vector<tray::Item> menu();
  // A menu choice (on the window thread: slow work goes to a task).
  void select(int id);
  // The click on the icon or on a balloon: the link page while linking with a code, else the
  // dashboard.
  void primary();
  void openLink();
  std::string dashboardURL();
  // Starts "tray -relaunched" from the installed executable and quits this icon.
  void relaunch();

 private:
  const app::options o_;
  trayEnv env_;
  std::shared_ptr<tray::Tray> t_;

  std::mutex mu_;
  bool autoLink_;
  app::agentStatus st_;
  bool running_ = false;
  std::string lastState_;
  std::string openedCode_;
  std::string notedCode_;

  base::Context ctx_;
  // Browser opening, away from the window thread.
  base::Worker tasks_{8};
  std::jthread poller_;
};

// The command word "tray".
base::Status runTray(const app::options& o);
// The same with the outside replaced (tests).
base::Status runTrayWith(const app::options& o, trayEnv env);

}  // namespace tray
