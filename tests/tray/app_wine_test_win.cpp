// The tray application under Wine, whose shell shows notification-area icons in its own
// "Wine System Tray" window when the X display has no tray. The tray runs in this process with a
// status file the test rewrites; the browser is a recorder. The same executable stands in for
// the installed agent: started with a command word it runs the dispatch, so the second instance
// and the restart after an update are real processes. Screenshots of the menu in each state,
// the tooltip and the balloon go to the artefacts folder.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatch.h"
#include "appbase/paths.h"
#include "app/roles.h"
#include "appbase/status.h"
#include "tray/app.h"
#include "base/text.h"
#include "logs.h"
#include "paths.h"
#include "grab_win.h"

namespace tray {
namespace {

// The agent's options and status records.
using namespace app;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr UINT kGetMenu = 0x01E1;  // MN_GETHMENU
constexpr char kWeb[] = "https://web.example";

bool eventually(const std::function<bool()>& cond) { return testsupport::Eventually(cond, 15s); }

// --- Screenshots -----------------------------------------------------------------------------

fs::path artefacts() {
  std::string dir = testsupport::BuildPath("artefacts/tray");
  if (!dir.empty() && dir[0] == '/') dir = "Z:" + dir;
  fs::path p = utf8Path(dir);
  fs::create_directories(p);
  return p;
}

// The top left of the screen, where Wine's tray window, its menus and balloons appear.
void screenshot(const std::string& name, int w = 640, int h = 420) {
  const testsupport::Grab g = testsupport::GrabScreen(w, h);
  testsupport::WritePNG((artefacts() / (name + ".png")).string(), g.width, g.height, g.px);
}

// --- Windows of other processes --------------------------------------------------------------

struct found {
  std::wstring cls;
  DWORD pid = 0;
  std::vector<HWND> hwnds;
};

std::vector<HWND> topWindows(const wchar_t* cls, bool visibleOnly) {
  struct ctx {
    const wchar_t* cls;
    bool visible;
    std::vector<HWND> out;
  } c{cls, visibleOnly, {}};
  EnumWindows(
      [](HWND h, LPARAM lp) -> BOOL {
        auto* c = reinterpret_cast<ctx*>(lp);
        wchar_t name[128];
        GetClassNameW(h, name, 128);
        if (wcscmp(name, c->cls) == 0 && (!c->visible || IsWindowVisible(h))) c->out.push_back(h);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&c));
  return c.out;
}

DWORD pidOf(HWND h) {
  DWORD pid = 0;
  GetWindowThreadProcessId(h, &pid);
  return pid;
}

// The visible icons in Wine's own tray window.
std::vector<HWND> trayIcons() {
  std::vector<HWND> icons;
  for (HWND tray : topWindows(L"__winex11_standalone_tray", true)) {
    for (HWND child = FindWindowExW(tray, nullptr, L"__winex11_tray_icon", nullptr); child;
         child = FindWindowExW(tray, child, L"__winex11_tray_icon", nullptr)) {
      if (IsWindowVisible(child)) icons.push_back(child);
    }
  }
  return icons;
}

// The hidden icon windows of a process.
std::vector<HWND> iconWindows(DWORD pid) {
  std::vector<HWND> out;
  for (HWND h : topWindows(L"KestrelvaneTray", false))
    if (pidOf(h) == pid) out.push_back(h);
  return out;
}

// --- Input -----------------------------------------------------------------------------------

void mouse(int x, int y, DWORD flags) {
  INPUT in{};
  in.type = INPUT_MOUSE;
  const int cx = GetSystemMetrics(SM_CXSCREEN), cy = GetSystemMetrics(SM_CYSCREEN);
  in.mi.dx = LONG((x * 65536LL + cx - 1) / cx);
  in.mi.dy = LONG((y * 65536LL + cy - 1) / cy);
  in.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | flags;
  SendInput(1, &in, sizeof in);
}

void moveTo(int x, int y) {
  mouse(x, y, 0);
  EXPECT_TRUE(eventually([&] {
    POINT p;
    return GetCursorPos(&p) && p.x == x && p.y == y;
  }));
}

void click(int x, int y, bool right = false) {
  moveTo(x, y);
  mouse(x, y, right ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_LEFTDOWN);
  mouse(x, y, right ? MOUSEEVENTF_RIGHTUP : MOUSEEVENTF_LEFTUP);
}

POINT centre(HWND h) {
  RECT r;
  GetWindowRect(h, &r);
  return {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

void key(WORD vk) {
  INPUT in[2]{};
  in[0].type = in[1].type = INPUT_KEYBOARD;
  in[0].ki.wVk = in[1].ki.wVk = vk;
  in[1].ki.dwFlags = KEYEVENTF_KEYUP;
  SendInput(2, in, sizeof in[0]);
}

// --- Child processes -------------------------------------------------------------------------

std::wstring selfPath() {
  wchar_t buf[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, buf, DWORD(std::size(buf)));
  return std::wstring(buf, n);
}

HANDLE start(const std::wstring& exe, const std::wstring& args) {
  std::wstring cmd = L"\"" + exe + L"\" " + args;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return nullptr;
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

// Waits for the process to end; its exit status, or -1 when it did not end in time.
int waitExit(HANDLE p, DWORD ms = 20000) {
  if (WaitForSingleObject(p, ms) != WAIT_OBJECT_0) return -1;
  DWORD code = 0;
  GetExitCodeProcess(p, &code);
  return int(code);
}

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// How many trays logged their start in the tray log.
int trayStarts() {
  const std::string text = readFile(logDir() / "tray.log");
  int n = 0;
  for (size_t pos = text.find("Kestrelvane 1.0.2 tray icon"); pos != std::string::npos;
       pos = text.find("Kestrelvane 1.0.2 tray icon", pos + 1))
    n++;
  return n;
}

// --- The fixture -----------------------------------------------------------------------------

// What a menu shows, read back from the menu window.
struct shownItem {
  int id;
  std::string text;
  bool grayed;
  bool isDefault;
  bool operator==(const shownItem&) const = default;
};

std::ostream& operator<<(std::ostream& os, const shownItem& i) {
  return os << "{" << i.id << " \"" << i.text << "\"" << (i.grayed ? " grayed" : "") << (i.isDefault ? " default" : "")
            << "}";
}

class TrayWine : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    SetProcessDPIAware();
    const fs::path root = fs::temp_directory_path() / ("kv-tray-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(root);
    fs::create_directories(root / "ProgramData" / "Kestrelvane" / "logs");
    fs::create_directories(root / "Programs" / "Kestrelvane");
    // Children inherit these: they read the same status file and are the installed agent.
    SetEnvironmentVariableW(L"ProgramData", (root / "ProgramData").wstring().c_str());
    SetEnvironmentVariableW(L"ProgramW6432", (root / "Programs").wstring().c_str());
    CopyFileW(selfPath().c_str(), installedExe().wstring().c_str(), FALSE);
    root_ = new fs::path(root);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(*root_, ec);
    delete root_;
  }

  void SetUp() override { opened_.clear(); }
  void TearDown() override {
    stopTray();
    // A relaunched tray that a failed test left behind would hold the mutex for the next one.
    if (child_) {
      if (WaitForSingleObject(child_, 0) == WAIT_TIMEOUT) TerminateProcess(child_, 1);
      CloseHandle(child_);
      child_ = nullptr;
    }
  }

  // Starts the tray in this process, as the command word "tray" would.
  void startTray(options o = {}) {
    o.Server = kDefaultServer;
    o.Web = kWeb;
    auto st = std::make_shared<std::shared_ptr<tray::Tray>>();
    trayEnv env;
    env.openBrowser = [this](const std::string& url) {
      std::lock_guard lock(mu_);
      opened_.push_back(url);
    };
    env.onIcon = [this](std::shared_ptr<tray::Tray> t) {
      std::lock_guard lock(mu_);
      icon_ = std::move(t);
    };
    ended_ = false;
    runner_ = std::thread([this, o, env] {
      auto r = runTrayWith(o, env);
      EXPECT_TRUE(r) << r.error().Message();
      ended_ = true;
    });
    ASSERT_TRUE(eventually([&] { return tray() != nullptr; })) << "the icon was not made";
    ASSERT_TRUE(eventually([&] { return ownIcon() != nullptr; })) << "the icon did not appear in the tray";
  }

  void stopTray() {
    if (!runner_.joinable()) return;
    if (auto t = tray()) t->Quit();
    runner_.join();
    std::lock_guard lock(mu_);
    icon_.reset();
  }

  std::shared_ptr<tray::Tray> tray() {
    std::lock_guard lock(mu_);
    return icon_;
  }

  std::vector<std::string> opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }

  // Our icon in Wine's tray (the only one while no child runs).
  HWND ownIcon() {
    auto icons = trayIcons();
    return icons.empty() ? nullptr : icons.front();
  }

  void writeState(const std::string& state, const std::string& code = "", const std::string& version = kVersion) {
    agentStatus s;
    s.Version = version;
    s.State = state;
    s.Code = code;
    s.Web = kWeb;
    ASSERT_TRUE(writeStatus(s));
  }

  // Waits until the icon shows this tooltip.
  testing::AssertionResult tooltipIs(const std::string& want) {
    if (eventually([&] { return tray() && tray()->State().second == want; })) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "tooltip is \"" << (tray() ? tray()->State().second : "") << "\"";
  }

  // Right-clicks the icon and returns the menu window once it shows.
  HWND openMenu() {
    HWND icon = ownIcon();
    if (!icon) return nullptr;
    POINT c = centre(icon);
    click(c.x, c.y, true);
    HWND menu = nullptr;
    eventually([&] {
      for (HWND m : topWindows(L"#32768", true))
        if (pidOf(m) == GetCurrentProcessId()) menu = m;
      return menu != nullptr;
    });
    return menu;
  }

  static std::vector<shownItem> itemsOf(HWND menuWnd) {
    HMENU m = reinterpret_cast<HMENU>(SendMessageW(menuWnd, kGetMenu, 0, 0));
    std::vector<shownItem> out;
    const UINT def = GetMenuDefaultItem(m, FALSE, 0);
    for (int i = 0; i < GetMenuItemCount(m); ++i) {
      const UINT state = GetMenuState(m, UINT(i), MF_BYPOSITION);
      if (state & MF_SEPARATOR) {
        out.push_back({0, "", false, false});
        continue;
      }
      wchar_t text[256] = {};
      GetMenuStringW(m, UINT(i), text, 256, MF_BYPOSITION);
      const int id = int(GetMenuItemID(m, i));
      out.push_back({id, base::Narrow(text), (state & MF_GRAYED) != 0, def != UINT(-1) && UINT(id) == def});
    }
    return out;
  }

  static void clickItem(HWND menuWnd, int id) {
    HMENU m = reinterpret_cast<HMENU>(SendMessageW(menuWnd, kGetMenu, 0, 0));
    for (int i = 0; i < GetMenuItemCount(m); ++i) {
      if (int(GetMenuItemID(m, i)) != id) continue;
      RECT r;
      ASSERT_TRUE(GetMenuItemRect(nullptr, m, UINT(i), &r));
      click((r.left + r.right) / 2, (r.top + r.bottom) / 2);
      return;
    }
    FAIL() << "no item " << id;
  }

  static bool menuGone() {
    for (HWND m : topWindows(L"#32768", true))
      if (pidOf(m) == GetCurrentProcessId()) return false;
    return true;
  }

  static std::vector<shownItem> expected(bool running, const agentStatus& st) {
    std::vector<shownItem> out;
    for (const auto& it : trayMenu(running, st)) out.push_back({it.ID, it.Text, it.Disabled, it.Default});
    return out;
  }

  // The balloon of Wine's tray, once one shows.
  static HWND balloon() {
    for (HWND h : topWindows(L"tooltips_class32", true))
      if (pidOf(h) != GetCurrentProcessId() && (GetWindowLongW(h, GWL_STYLE) & 0x40 /* TTS_BALLOON */)) return h;
    return nullptr;
  }

  static fs::path* root_;
  std::mutex mu_;
  std::vector<std::string> opened_;
  std::shared_ptr<tray::Tray> icon_;
  std::thread runner_;
  std::atomic<bool> ended_{false};
  HANDLE child_ = nullptr;
};

fs::path* TrayWine::root_;

// Every image of both icons loads as an icon of its size (PNG-compressed images included).
TEST(TrayIconsWine, EveryImageLoads) {
  for (const auto& [name, data] : tray::trayIcons()) {
    for (int size : {16, 20, 24, 32, 40, 48, 64}) {
      auto img = tray::pickICOImage(data, size);
      ASSERT_TRUE(img);
      HICON icon = CreateIconFromResourceEx(reinterpret_cast<PBYTE>(const_cast<char*>(data.data() + img->offset)),
                                            DWORD(img->length), TRUE, 0x00030000, size, size, LR_DEFAULTCOLOR);
      ASSERT_NE(icon, nullptr) << name << " " << size;
      ICONINFO info{};
      ASSERT_TRUE(GetIconInfo(icon, &info));
      BITMAP bm{};
      GetObjectW(info.hbmColor, sizeof bm, &bm);
      EXPECT_EQ(bm.bmWidth, size) << name;
      EXPECT_EQ(bm.bmBitsPixel, 32) << name;
      DeleteObject(info.hbmColor);
      DeleteObject(info.hbmMask);
      DestroyIcon(icon);
    }
  }
}

// The icon alone: its operations from many threads at once, then Quit from yet another.
TEST(TrayRunWine, OperationsFromManyThreads) {
  std::shared_ptr<tray::Tray> t;
  std::mutex mu;
  tray::Options o;
  o.Icons = tray::trayIcons();
  o.Icon = "off";
  o.Tooltip = "start";
  std::thread window([&] {
    auto r = tray::Run(o, [&](std::shared_ptr<tray::Tray> ready) {
      std::lock_guard lock(mu);
      t = std::move(ready);
    });
    EXPECT_TRUE(r);
  });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return t != nullptr && !trayIcons().empty();
  }));
  std::vector<std::thread> callers;
  for (int k = 0; k < 4; ++k) {
    callers.emplace_back([&, k] {
      for (int i = 0; i < 100; ++i) {
        t->SetState(i % 2 ? "on" : "off", "caller " + std::to_string(k) + " " + std::to_string(i));
        if (i % 25 == 0) t->Notify("title " + std::to_string(k), "text " + std::to_string(i));
      }
    });
  }
  for (auto& c : callers) c.join();
  t->SetState("on", "settled");
  EXPECT_EQ(t->State(), std::make_pair(std::string("on"), std::string("settled")));
  std::thread([&] { t->Quit(); }).join();
  window.join();
  EXPECT_TRUE(eventually([] { return trayIcons().empty(); })) << "the icon stayed after Quit";
  // Once the window is gone the operations do nothing.
  t->SetState("off", "after");
  t->Notify("a", "b");
  t->Quit();
}

TEST_F(TrayWine, IconAppearsAndASecondInstanceEndsAtOnce) {
  startTray();
  HWND icon = ownIcon();
  RECT r;
  GetWindowRect(icon, &r);
  EXPECT_GE(r.right - r.left, GetSystemMetrics(SM_CXSMICON));
  EXPECT_EQ(iconWindows(GetCurrentProcessId()).size(), 1u);
  // No status file yet: not running.
  EXPECT_TRUE(tooltipIs("Kestrelvane \u2014 not running"));
  screenshot("icon-not-running");

  const int starts = trayStarts();
  EXPECT_GE(starts, 1) << "this instance logs its start";
  HANDLE second = start(installedExe().wstring(), L"tray");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(waitExit(second), 0);
  CloseHandle(second);
  EXPECT_EQ(trayIcons().size(), 1u);
  // It ended before logging its start.
  EXPECT_EQ(trayStarts(), starts);
}

TEST_F(TrayWine, MenuTooltipAndBalloonFollowTheStatusFile) {
  startTray();
  struct step {
    const char* name;
    std::string state, code;
    std::string tooltip;
  };
  const step steps[] = {
      {"not-running", "", "", "Kestrelvane \u2014 not running"},
      {"offline", "offline", "", "Kestrelvane \u2014 offline\nReconnecting\u2026"},
      {"online", "online", "", "Kestrelvane \u2014 online\nReachable from your dashboard"},
      // In this order no balloon covers the menus: a code that appears while already
      // "linking" is not announced.
      {"linking-no-code", "linking", "", "Kestrelvane \u2014 not linked yet\nCode "},
      {"linking", "linking", "K7P-9QX", "Kestrelvane \u2014 not linked yet\nCode K7P-9QX"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.state.empty()) {
      fs::remove(statusPath());
    } else {
      writeState(s.state, s.code);
    }
    ASSERT_TRUE(tooltipIs(s.tooltip));
    EXPECT_EQ(tray()->State().first, s.state == "online" ? "on" : "off");
    HWND menu = openMenu();
    ASSERT_NE(menu, nullptr) << "the menu did not open";
    agentStatus st;
    st.State = s.state;
    st.Code = s.code;
    EXPECT_EQ(itemsOf(menu), expected(!s.state.empty(), st));
    screenshot("menu-" + std::string(s.name));
    // Choosing nothing calls nothing.
    key(VK_ESCAPE);
    ASSERT_TRUE(eventually(menuGone));
  }
  EXPECT_TRUE(opened().empty());

  // Hovering shows the tooltip.
  POINT c = centre(ownIcon());
  moveTo(c.x + 1, c.y + 1);
  moveTo(c.x, c.y);
  eventually([] {
    for (HWND h : topWindows(L"tooltips_class32", true))
      if (pidOf(h) != GetCurrentProcessId()) return true;
    return false;
  });
  screenshot("tooltip-linking");
}

TEST_F(TrayWine, BalloonsAndClicks) {
  writeState("offline");
  startTray();
  ASSERT_TRUE(tooltipIs("Kestrelvane \u2014 offline\nReconnecting\u2026"));
  moveTo(600, 600);

  // Entering "linking" with a code shows the balloon; a click on it opens the link page.
  writeState("linking", "AB-12");
  ASSERT_TRUE(tooltipIs("Kestrelvane \u2014 not linked yet\nCode AB-12"));
  HWND first = nullptr;
  ASSERT_TRUE(eventually([&] { return (first = balloon()) != nullptr; })) << "no balloon shown";
  screenshot("balloon-linking");
  // Wine's tray reports no click on a balloon: the test sends what the shell sends for one.
  HWND hidden = iconWindows(GetCurrentProcessId()).at(0);
  PostMessageW(hidden, WM_APP + 1, 1, NIN_BALLOONUSERCLICK);
  EXPECT_TRUE(eventually([&] { return !opened().empty(); })) << "the balloon's click did nothing";
  EXPECT_EQ(opened(), std::vector<std::string>{"https://web.example/dashboard?add=AB-12"});

  // The menu's items act.
  HWND menu = openMenu();
  ASSERT_NE(menu, nullptr);
  clickItem(menu, kMenuDashboard);
  EXPECT_TRUE(eventually([&] { return opened().size() == 2; }));
  menu = openMenu();
  ASSERT_NE(menu, nullptr);
  clickItem(menu, kMenuLink);
  EXPECT_TRUE(eventually([&] { return opened().size() == 3; }));
  EXPECT_EQ(opened(), (std::vector<std::string>{"https://web.example/dashboard?add=AB-12", "https://web.example/dashboard",
                                                "https://web.example/dashboard?add=AB-12"}));

  // "linking" then "online": the ready balloon.
  moveTo(600, 600);
  writeState("online");
  ASSERT_TRUE(tooltipIs("Kestrelvane \u2014 online\nReachable from your dashboard"));
  // Wine replaces the shown balloon by a new window.
  ASSERT_TRUE(eventually([&] {
    HWND b = balloon();
    return b != nullptr && b != first;
  })) << "no balloon shown";
  screenshot("balloon-ready");

  // A left click on the icon opens the dashboard when online.
  POINT c = centre(ownIcon());
  click(c.x, c.y);
  EXPECT_TRUE(eventually([&] { return opened().size() == 4; }));
  EXPECT_EQ(opened().back(), "https://web.example/dashboard");

  // "Hide this icon" removes the icon and ends the run.
  menu = openMenu();
  ASSERT_NE(menu, nullptr);
  clickItem(menu, kMenuHide);
  EXPECT_TRUE(eventually([&] { return ended_.load(); }));
  EXPECT_TRUE(eventually([&] { return ownIcon() == nullptr; }));
  EXPECT_TRUE(iconWindows(GetCurrentProcessId()).empty());
}

TEST_F(TrayWine, IconComesBackWhenTheTaskbarIsCreatedAgain) {
  writeState("linking", "ZZ-99");
  startTray();
  ASSERT_TRUE(tooltipIs("Kestrelvane \u2014 not linked yet\nCode ZZ-99"));
  HWND hidden = iconWindows(GetCurrentProcessId()).at(0);
  // The shell forgets the icon, as when Explorer ends.
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = hidden;
  nid.uID = 1;
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &nid));
  ASSERT_TRUE(eventually([&] { return ownIcon() == nullptr; }));
  // The new taskbar announces itself to every top-level window.
  PostMessageW(hidden, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  ASSERT_TRUE(eventually([&] { return ownIcon() != nullptr; })) << "the icon did not come back";
  HWND menu = openMenu();
  ASSERT_NE(menu, nullptr);
  agentStatus st;
  st.State = "linking";
  st.Code = "ZZ-99";
  EXPECT_EQ(itemsOf(menu), expected(true, st));
  screenshot("readded");
  key(VK_ESCAPE);
  ASSERT_TRUE(eventually(menuGone));
}

TEST_F(TrayWine, RestartsFromTheInstalledExecutableAfterAnUpdate) {
  writeState("online");
  startTray();
  ASSERT_TRUE(tooltipIs("Kestrelvane \u2014 online\nReachable from your dashboard"));
  const int starts = trayStarts();

  // The service updated the agent: the status file names another version.
  writeState("online", "", "9.9.9");
  ASSERT_TRUE(eventually([&] { return ended_.load(); })) << "this instance did not hand over";
  runner_.join();

  // The installed executable, started with "tray -relaunched", took over the mutex and the icon.
  HWND other = nullptr;
  ASSERT_TRUE(eventually([&] {
    for (HWND h : topWindows(L"KestrelvaneTray", false))
      if (pidOf(h) != GetCurrentProcessId()) other = h;
    return other != nullptr && !trayIcons().empty();
  })) << "no relaunched tray";
  const DWORD pid = pidOf(other);
  HANDLE proc = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, pid);
  ASSERT_NE(proc, nullptr);
  child_ = proc;
  EXPECT_TRUE(eventually([&] { return trayStarts() == starts + 1; }));

  // The relaunched tray does not restart again although the versions still differ: it keeps
  // polling, and shows the balloon of the next state.
  ASSERT_TRUE(eventually([&] { return balloon() == nullptr; }));
  writeState("linking", "NEW-1", "9.9.9");
  EXPECT_TRUE(eventually([&] { return balloon() != nullptr; })) << "the relaunched tray did not follow the status";
  screenshot("relaunched-balloon");
  EXPECT_EQ(WaitForSingleObject(proc, 0), DWORD(WAIT_TIMEOUT));
  PostMessageW(other, WM_CLOSE, 0, 0);
  EXPECT_EQ(waitExit(proc), 0);
  EXPECT_TRUE(eventually([&] { return trayIcons().empty(); }));
}

}  // namespace
}  // namespace tray

int main(int argc, char** argv) {
  // Started with a command word, this program is the installed agent.
  if (argc > 1 && argv[1][0] != '-') {
    std::vector<std::string> args(argv + 1, argv + argc);
    return app::dispatch(args, argv[0], app::builtinRoles([](const app::options&) -> base::Status {
                           return base::Fail("not in this test program");
                         }));
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
