/*
 * Keeps a tray icon in step with the agent's status and turns clicks into browser pages. A polling
 * thread reads the status, stores it under mu_ and derives icon, tooltip and notifications from
 * it; the menu and the click actions use that stored copy. The free functions only map a status to
 * texts, menu items and addresses. ready must run once the icon exists, since it attaches the icon
 * and starts the polling. Slow work such as opening a browser from a click runs on tasks_, not on
 * the tray's callbacks.
 */
#include "tray/app.h"

#include "base/log.h"
#include "cloud/link.h"

namespace tray {

namespace {

constexpr const char* kOnline = "online";
constexpr const char* kLinking = "linking";
constexpr const char* kOffline = "offline";

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The agent can be linking before it has a code. Until one is there, no link item is offered and a
// click opens the dashboard.
bool linkingWithCode(bool running, const app::agentStatus& st) {
  return running && st.State == kLinking && !st.Code.empty();
}

}  // namespace

// The age must be strictly below the limit: a status exactly kStatusStale old already counts as
// not running, as does one that can't be read.
bool statusRunning(const base::Result<app::agentStatus>& read, base::Instant now) {
  return read.has_value() && now - read->Updated < kStatusStale;
}

// A stale status may still say online, so running overrides whatever it holds.
std::string effectiveState(bool running, const app::agentStatus& st) { return running ? st.State : "stopped"; }

trayLook lookFor(bool running, const app::agentStatus& st) {
  const std::string state = effectiveState(running, st);
  if (state == kOnline) return {kIconOn, "Kestrelvane \u2014 online\nReachable from your dashboard"};
  if (state == kLinking) return {kIconOff, "Kestrelvane \u2014 not linked yet\nCode " + st.Code};
  if (state == kOffline) return {kIconOff, "Kestrelvane \u2014 offline\nReconnecting\u2026"};
  return {kIconOff, "Kestrelvane \u2014 not running"};
}

std::string statusLine(bool running, const app::agentStatus& st) {
  if (!running) return "Not running";
  if (st.State == kOnline) return "Online \u2014 reachable from your dashboard";
  if (st.State == kLinking) return "Not linked yet \u2014 code " + st.Code;
  // Any running state other than online or linking is shown as offline.
  return "Offline \u2014 reconnecting";
}

std::vector<tray::Item> trayMenu(bool running, const app::agentStatus& st) {
  const bool linking = running && st.State == kLinking;
  std::vector<tray::Item> items;
  items.push_back({kMenuStatus, statusLine(running, st), true, false});
  items.push_back({});
  if (linkingWithCode(running, st)) items.push_back({kMenuLink, "Add this PC to your account\u2026", false, true});
  items.push_back({kMenuDashboard, "Open dashboard", false, !linking});
  items.push_back({});
  items.push_back({kMenuHide, "Hide this icon", false, false});
  return items;
}

// The address in the status wins over the one from the options, which is used only when the status
// has none.
std::string trayWeb(const app::agentStatus& st, const app::options& o) { return st.Web.empty() ? o.Web : st.Web; }

std::string dashboardURLFor(const app::agentStatus& st, const app::options& o) {
  return trimSlashes(trayWeb(st, o)) + "/dashboard";
}

std::string autoLinkText(const std::string& code) {
  return "Your browser opened with code " + code + ". Click Add device to finish.";
}

trayApp::trayApp(app::options o, trayEnv env) : o_(std::move(o)), env_(std::move(env)), autoLink_(o_.Link) {
  // Fills in only the functions the caller left empty, so a caller can substitute its own.
  if (!env_.readStatus) env_.readStatus = [] { return app::readStatus(); };
  if (!env_.now) env_.now = base::Now;
  if (!env_.openBrowser) env_.openBrowser = cloud::openBrowser;
  if (!env_.startInstalled) env_.startInstalled = startInstalledExe;
}

trayApp::~trayApp() {
  // Cancelled before the join, because the poller's loop runs until the context is done.
  ctx_.Cancel();
  if (poller_.joinable()) poller_.join();
  tasks_.Stop();
}

tray::Options trayApp::iconOptions(std::map<std::string, std::string> icons) {
  tray::Options opts;
  opts.Icons = std::move(icons);
  opts.Icon = kIconOff;
  opts.Tooltip = kTrayInitialTooltip;
  opts.Menu = [this] { return menu(); };
  opts.OnSelect = [this](int id) { select(id); };
  opts.OnClick = [this] { tasks_.Post([this] { primary(); }); };
  opts.OnNotify = [this] { tasks_.Post([this] { primary(); }); };
  return opts;
}

void trayApp::attach(std::shared_ptr<tray::Tray> t) {
  std::lock_guard lock(mu_);
  t_ = std::move(t);
}

void trayApp::ready(std::shared_ptr<tray::Tray> t) {
  if (env_.onIcon) env_.onIcon(t);
  // Attached before the poller starts, so the first pass already has an icon to update.
  attach(std::move(t));
  poller_ = std::jthread([this] {
    base::NameThisThread("tray-poll");
    while (!ctx_.Done() && pass()) {
      if (!base::Sleep(ctx_, kTrayPoll)) break;
    }
  });
}

bool trayApp::pass() {
  auto read = env_.readStatus();
  const bool running = statusRunning(read, env_.now());
  // A status that could not be read or parsed is not relied on.
  const app::agentStatus st = read ? *read : app::agentStatus{};
  {
    std::lock_guard lock(mu_);
    st_ = st;
    running_ = running;
  }
  render(running, st);
  // A different version in a live status means another build is installed, so this process hands
  // over to it. One with Relaunched set stays, so a lasting mismatch can't cause endless restarts.
  if (running && !st.Version.empty() && st.Version != app::kVersion && !o_.Relaunched) {
    relaunch();
    return false;
  }
  return true;
}

void trayApp::render(bool running, const app::agentStatus& st) {
  const std::string state = effectiveState(running, st);
  std::shared_ptr<tray::Tray> t;
  bool autoOpen = false, noteLinking = false, noteReady = false;
  {
    // Decides under the lock and acts after it, because openLink locks mu_ itself. For example,
    // stopped, linking with a code, linking again, online gives the linking note, nothing, then
    // the ready note. With autoLink_ set, the browser opens once instead of the linking note.
    // Recording the code prevents a second note for it.
    std::lock_guard lock(mu_);
    t = t_;
    const std::string previous = lastState_;
    lastState_ = state;
    if (state == kLinking && !st.Code.empty() && autoLink_ && st.Code != openedCode_) {
      autoLink_ = false;
      autoOpen = true;
      notedCode_ = st.Code;
    } else if (state == kLinking && !st.Code.empty() && st.Code != notedCode_ && previous != kLinking) {
      noteLinking = true;
      notedCode_ = st.Code;
    } else if (state == kOnline && previous == kLinking) {
      noteReady = true;
    }
  }
  const trayLook look = lookFor(running, st);
  if (t) t->SetState(look.icon, look.tooltip);
  if (autoOpen) {
    openLink();
    if (t) t->Notify(kNoteAutoLinkTitle, autoLinkText(st.Code));
  } else if (noteLinking) {
    if (t) t->Notify(kNoteLinkingTitle, kNoteLinkingText);
  } else if (noteReady) {
    if (t) t->Notify(kNoteReadyTitle, kNoteReadyText);
  }
}

std::vector<tray::Item> trayApp::menu() {
  std::lock_guard lock(mu_);
  return trayMenu(running_, st_);
}

void trayApp::select(int id) {
  switch (id) {
    case kMenuDashboard:
      tasks_.Post([this] { env_.openBrowser(dashboardURL()); });
      break;
    case kMenuLink:
      tasks_.Post([this] { openLink(); });
      break;
    case kMenuHide: {
      std::lock_guard lock(mu_);
      if (t_) t_->Quit();
      break;
    }
    default:
      break;
  }
}

void trayApp::primary() {
  bool link;
  {
    std::lock_guard lock(mu_);
    // Judged when the task runs, not at the click, so it follows the newest stored status.
    link = linkingWithCode(running_, st_);
  }
  if (link) {
    openLink();
  } else {
    env_.openBrowser(dashboardURL());
  }
}

void trayApp::openLink() {
  std::string code, web;
  {
    std::lock_guard lock(mu_);
    code = st_.Code;
    // Recorded for menu and click openings too, so render does not open the same code again by
    // itself.
    openedCode_ = code;
    web = trayWeb(st_, o_);
  }
  if (!code.empty()) env_.openBrowser(cloud::linkURL(web, code));
}

std::string trayApp::dashboardURL() {
  std::lock_guard lock(mu_);
  return dashboardURLFor(st_, o_);
}

void trayApp::relaunch() {
  std::vector<std::string> args{"tray", "-relaunched"};
  for (auto& a : o_.passthrough()) args.push_back(a);
  if (auto st = env_.startInstalled(args); !st) {
    base::Logf("relaunch tray: %s", st.error().Message().c_str());
    return;
  }
  // Reached only after the new process has started; on failure the current icon stays.
  std::lock_guard lock(mu_);
  if (t_) t_->Quit();
}

}  // namespace tray
