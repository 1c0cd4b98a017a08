// The tray application's decisions: state, icon, tooltip and menu by status; notifications and
// the link page over a run; URLs; the restart after an update.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "tray/app.h"
#include "appbase/winargs.h"
#include "logs.h"

namespace tray {
namespace {

// The agent's options and status records.
using namespace app;

using namespace std::chrono_literals;

agentStatus status(std::string state, std::string code = "") {
  agentStatus s;
  s.Version = kVersion;
  s.State = std::move(state);
  s.Code = std::move(code);
  s.Web = "https://web.example/";
  return s;
}

TEST(TrayLook, IconTooltipAndStatusLineByState) {
  struct Case {
    bool running;
    std::string state, code;
    std::string icon, tooltip, line;
  };
  const Case cases[] = {
      {true, "online", "", "on", "Kestrelvane \u2014 online\nReachable from your dashboard",
       "Online \u2014 reachable from your dashboard"},
      {true, "linking", "ABC-123", "off", "Kestrelvane \u2014 not linked yet\nCode ABC-123",
       "Not linked yet \u2014 code ABC-123"},
      {true, "offline", "", "off", "Kestrelvane \u2014 offline\nReconnecting\u2026", "Offline \u2014 reconnecting"},
      {true, "starting", "", "off", "Kestrelvane \u2014 not running", "Offline \u2014 reconnecting"},
      {true, "", "", "off", "Kestrelvane \u2014 not running", "Offline \u2014 reconnecting"},
      {false, "online", "", "off", "Kestrelvane \u2014 not running", "Not running"},
      {false, "linking", "ABC-123", "off", "Kestrelvane \u2014 not running", "Not running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state + (c.running ? " running" : " stopped"));
    const agentStatus st = status(c.state, c.code);
    EXPECT_EQ(lookFor(c.running, st), (trayLook{c.icon, c.tooltip}));
    EXPECT_EQ(statusLine(c.running, st), c.line);
    EXPECT_EQ(effectiveState(c.running, st), c.running ? c.state : "stopped");
  }
}

TEST(TrayMenu, EntriesByState) {
  using tray::Item;
  const Item sep{};
  const Item hide{kMenuHide, "Hide this icon", false, false};
  const Item link{kMenuLink, "Add this PC to your account\u2026", false, true};
  // Linking with a code: six entries, the link page the default.
  EXPECT_EQ(trayMenu(true, status("linking", "K7P-9QX")),
            (std::vector<Item>{{kMenuStatus, "Not linked yet \u2014 code K7P-9QX", true, false},
                               sep,
                               link,
                               {kMenuDashboard, "Open dashboard", false, false},
                               sep,
                               hide}));
  // Linking without a code: five entries, none the default.
  EXPECT_EQ(trayMenu(true, status("linking")),
            (std::vector<Item>{{kMenuStatus, "Not linked yet \u2014 code ", true, false},
                               sep,
                               {kMenuDashboard, "Open dashboard", false, false},
                               sep,
                               hide}));
  EXPECT_EQ(trayMenu(true, status("online")),
            (std::vector<Item>{{kMenuStatus, "Online \u2014 reachable from your dashboard", true, false},
                               sep,
                               {kMenuDashboard, "Open dashboard", false, true},
                               sep,
                               hide}));
  // Not running: the stale code is not offered.
  EXPECT_EQ(trayMenu(false, status("linking", "K7P-9QX")),
            (std::vector<Item>{{kMenuStatus, "Not running", true, false},
                               sep,
                               {kMenuDashboard, "Open dashboard", false, true},
                               sep,
                               hide}));
}

TEST(TrayIcons, CoverTheIconSizesFromOneToTwoTimesScaling) {
  const auto icons = trayIcons();
  ASSERT_EQ(icons.size(), 2u);
  // Small and large icon sizes at 100, 125, 150, 175 and 200 percent, and the image used.
  const std::pair<int, int> sizes[] = {{16, 16}, {20, 20}, {24, 24}, {28, 32}, {32, 32},
                                       {40, 40}, {48, 48}, {56, 64}, {64, 64}};
  for (const char* name : {kIconOn, kIconOff}) {
    for (auto [size, want] : sizes) {
      auto img = tray::pickICOImage(icons.at(name), size);
      ASSERT_TRUE(img) << name << " " << size;
      EXPECT_EQ(img->width, want) << name << " " << size;
      // Each image is a 32-bit PNG of its own size.
      const std::string png = icons.at(name).substr(img->offset, img->length);
      ASSERT_GT(png.size(), 24u);
      EXPECT_EQ(png.substr(1, 3), "PNG");
      EXPECT_EQ(static_cast<uint8_t>(png[19]), want);  // IHDR width, low byte
      EXPECT_EQ(static_cast<uint8_t>(png[24]), 8);     // 8 bits per channel
      EXPECT_EQ(static_cast<uint8_t>(png[25]), 6);     // RGBA
    }
  }
}

TEST(TrayStatus, FreshForLessThanNinetySeconds) {
  const base::Instant now = base::Now();
  agentStatus st = status("online");
  st.Updated = now - 89s;
  EXPECT_TRUE(statusRunning(st, now));
  st.Updated = now - 90s;
  EXPECT_FALSE(statusRunning(st, now));
  EXPECT_FALSE(statusRunning(base::Result<agentStatus>(base::Fail("no file")), now));
}

TEST(TrayURLs, DashboardAndLinkPage) {
  options o;
  o.Web = "https://option.example";
  agentStatus st = status("linking", "A B");
  EXPECT_EQ(dashboardURLFor(st, o), "https://web.example/dashboard");
  st.Web = "https://web.example///";
  EXPECT_EQ(dashboardURLFor(st, o), "https://web.example/dashboard");
  st.Web.clear();
  EXPECT_EQ(dashboardURLFor(st, o), "https://option.example/dashboard");
}

// The application with a status the test sets, a clock, and recorded browser and process starts.
class TrayAppTest : public testing::Test {
 protected:
  void SetUp() override {
    now_ = base::Now();
    env_.readStatus = [this]() -> base::Result<agentStatus> {
      std::lock_guard lock(mu_);
      if (!st_) return base::Fail("open status.json: no such file");
      return *st_;
    };
    env_.now = [this] {
      std::lock_guard lock(mu_);
      return now_;
    };
    env_.openBrowser = [this](const std::string& url) {
      std::lock_guard lock(mu_);
      opened_.push_back(url);
    };
    env_.startInstalled = [this](const std::vector<std::string>& args) -> base::Status {
      std::lock_guard lock(mu_);
      started_.push_back(args);
      if (failStart_) return base::Fail("access denied");
      return {};
    };
  }

  void make(options o = {}) {
    if (o.Server.empty()) o.Server = kDefaultServer;
    o.Web = "https://option.example";
    app_ = std::make_unique<trayApp>(o, env_);
    t_ = std::make_shared<tray::Tray>(app_->iconOptions(trayIcons()), [this](tray::post p) {
      std::lock_guard lock(mu_);
      posted_.push_back(p);
      return true;
    });
  }

  // The status file as the session process would have written it just now.
  void write(std::string state, std::string code = "") {
    std::lock_guard lock(mu_);
    st_ = status(std::move(state), std::move(code));
    st_->Updated = now_;
  }

  // One poll pass; the notification it left pending, if any.
  std::optional<tray::note> pass() {
    EXPECT_TRUE(app_->pass());
    return t_->take().pending;
  }

  std::vector<std::string> opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }

  std::mutex mu_;
  std::optional<agentStatus> st_;
  base::Instant now_;
  std::vector<std::string> opened_;
  std::vector<std::vector<std::string>> started_;
  bool failStart_ = false;
  std::vector<tray::post> posted_;
  trayEnv env_;
  std::unique_ptr<trayApp> app_;
  std::shared_ptr<tray::Tray> t_;
};

TEST_F(TrayAppTest, WithoutLinkOptionNotesLinkingOnceAndReadyAfterwards) {
  make();
  app_->attach(t_);
  // No status file: not running.
  EXPECT_FALSE(pass());
  EXPECT_EQ(t_->State().second, "Kestrelvane \u2014 not running");

  write("offline");
  EXPECT_FALSE(pass());
  EXPECT_EQ(t_->State(), std::make_pair(std::string("off"), std::string("Kestrelvane \u2014 offline\nReconnecting\u2026")));

  write("linking", "AAA-111");
  EXPECT_EQ(pass(), (tray::note{kNoteLinkingTitle, kNoteLinkingText}));
  EXPECT_FALSE(pass()) << "once";
  write("linking", "BBB-222");
  EXPECT_FALSE(pass()) << "a new code while still linking shows nothing new";
  EXPECT_EQ(t_->State().second, "Kestrelvane \u2014 not linked yet\nCode BBB-222");
  EXPECT_TRUE(opened().empty()) << "nothing opens by itself without -link";

  // Clicking the notification (or the icon) opens the link page with the current code.
  app_->primary();
  EXPECT_EQ(opened(), std::vector<std::string>{"https://web.example/dashboard?add=BBB-222"});

  write("online");
  EXPECT_EQ(pass(), (tray::note{kNoteReadyTitle, kNoteReadyText}));
  EXPECT_EQ(t_->State(), std::make_pair(std::string("on"), std::string("Kestrelvane \u2014 online\nReachable from your dashboard")));
  app_->primary();
  EXPECT_EQ(opened().back(), "https://web.example/dashboard");

  // offline -> online shows nothing; linking again with a code noted before shows nothing,
  // with a new code shows the notification again.
  write("offline");
  EXPECT_FALSE(pass());
  write("online");
  EXPECT_FALSE(pass());
  write("linking", "AAA-111");
  EXPECT_FALSE(pass());
  write("offline");
  EXPECT_FALSE(pass());
  write("linking", "CCC-333");
  EXPECT_EQ(pass(), (tray::note{kNoteLinkingTitle, kNoteLinkingText}));
}

TEST_F(TrayAppTest, LinkOptionOpensTheLinkPageOnceForTheFirstCode) {
  options o;
  o.Link = true;
  make(o);
  app_->attach(t_);
  write("offline");
  EXPECT_FALSE(pass());
  write("linking", "K7P 9QX");
  EXPECT_EQ(pass(), (tray::note{kNoteAutoLinkTitle, "Your browser opened with code K7P 9QX. Click Add device to finish."}));
  EXPECT_EQ(opened(), std::vector<std::string>{"https://web.example/dashboard?add=K7P+9QX"});
  write("linking", "NEW-CODE");
  EXPECT_FALSE(pass());
  write("offline");
  EXPECT_FALSE(pass());
  write("linking", "NEWER");
  EXPECT_EQ(pass(), (tray::note{kNoteLinkingTitle, kNoteLinkingText})) << "later codes are only noted";
  EXPECT_EQ(opened().size(), 1u) << "the link page opens by itself once per run";
}

TEST_F(TrayAppTest, StaleStatusShowsNotRunning) {
  make();
  app_->attach(t_);
  write("linking", "AAA-111");
  {
    std::lock_guard lock(mu_);
    now_ += 89s;
  }
  pass();
  EXPECT_EQ(t_->State().second, "Kestrelvane \u2014 not linked yet\nCode AAA-111");
  {
    std::lock_guard lock(mu_);
    now_ += 1s;
  }
  EXPECT_FALSE(pass());
  EXPECT_EQ(t_->State().second, "Kestrelvane \u2014 not running");
  // A stale linking state offers no link: the icon's click opens the dashboard.
  EXPECT_EQ(app_->menu().size(), 5u);
  app_->primary();
  EXPECT_EQ(opened(), std::vector<std::string>{"https://web.example/dashboard"});
}

TEST_F(TrayAppTest, MenuActions) {
  make();
  app_->attach(t_);
  write("linking", "AAA-111");
  pass();
  EXPECT_EQ(app_->menu().size(), 6u);
  app_->select(kMenuLink);
  app_->select(kMenuDashboard);
  app_->select(kMenuStatus);  // does nothing
  EXPECT_TRUE(testsupport::Eventually([&] { return opened().size() == 2; }));
  EXPECT_EQ(opened(), (std::vector<std::string>{"https://web.example/dashboard?add=AAA-111", "https://web.example/dashboard"}));
  app_->select(kMenuHide);
  std::lock_guard lock(mu_);
  EXPECT_EQ(posted_.back(), tray::post::quit);
}

TEST_F(TrayAppTest, RelaunchesOnceAfterAnUpdate) {
  options o;
  o.FPS = 15;
  make(o);
  app_->attach(t_);
  write("online");
  EXPECT_TRUE(app_->pass()) << "the same version goes on";
  {
    std::lock_guard lock(mu_);
    st_->Version = "1.0.3";
  }
  EXPECT_FALSE(app_->pass()) << "the loop ends after the relaunch";
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(started_.size(), 1u);
    EXPECT_EQ(started_[0], (std::vector<std::string>{"tray", "-relaunched", "-web", "https://option.example", "-fps", "15"}));
    EXPECT_EQ(posted_.back(), tray::post::quit);
  }

  // A relaunched tray never relaunches itself.
  o.Relaunched = true;
  make(o);
  app_->attach(t_);
  write("online");
  {
    std::lock_guard lock(mu_);
    st_->Version = "1.0.3";
  }
  EXPECT_TRUE(app_->pass());
  std::lock_guard lock(mu_);
  EXPECT_EQ(started_.size(), 1u);
}

TEST_F(TrayAppTest, FailedRelaunchIsLoggedAndTheIconStays) {
  auto lines = std::make_shared<testsupport::LogLines>();
  base::SetLogOutputs({lines});
  failStart_ = true;
  make();
  app_->attach(t_);
  write("online");
  {
    std::lock_guard lock(mu_);
    st_->Version = "2.0.0";
  }
  EXPECT_FALSE(app_->pass()) << "no more polling";
  EXPECT_EQ(lines->CountLine("relaunch tray: access denied"), 1);
  base::SetLogOutputs({base::StderrOutput()});
  std::lock_guard lock(mu_);
  EXPECT_TRUE(posted_.empty() || posted_.back() != tray::post::quit);
}

TEST(WindowsCommandLine, QuotesWhatNeedsIt) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"C:\\Program Files\\Kestrelvane\\kestrelvane-agent.exe", "tray", "-relaunched"},
       "\"C:\\Program Files\\Kestrelvane\\kestrelvane-agent.exe\" tray -relaunched"},
      {{"a", ""}, "a \"\""},
      {{"-name", "Desk \"2\""}, "-name \"Desk \\\"2\\\"\""},
      {{"-name", "ends\\"}, "-name ends\\"},
      {{"-name", "end s\\"}, "-name \"end s\\\\\""},
      {{"-name", "a\\\\\"b"}, "-name \"a\\\\\\\\\\\"b\""},
      {{"x\\y z"}, "\"x\\y z\""},
  };
  for (const auto& c : cases) EXPECT_EQ(windowsCommandLine(c.args), c.want);
}

}  // namespace
}  // namespace tray
