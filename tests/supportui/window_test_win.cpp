// The Win32 quick-support window (under Wine here), clicked through SendInput as a person
// would. The run at 144 dpi starts this executable again with LogPixels set to 144 for the
// current user; the child runs the same tests at that scale. Screenshots of each state go to
// the build's supportui folder.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "logs.h"
#include "png.h"
#include "supportui/layout.h"
#include "supportui/supportui.h"
#include "paths.h"
#include "grab_win.h"

namespace supportui {
namespace {

// The variable does two jobs: its value is the dpi the run must see, and its presence marks the
// child process, which must not start another child.
constexpr char kChildEnv[] = "KV_SUPPORTUI_EXPECT_DPI";

bool eventually(const std::function<bool()>& cond) { return testsupport::Eventually(cond); }

int expectedDPI() {
  const char* v = std::getenv(kChildEnv);
  return v ? std::atoi(v) : 96;
}

// open() must come first in a test, since it sets hwnd_, which the picture and pointer helpers
// use. The test thread pumps no messages for the window, so what the window does after a call or a
// click is awaited with eventually().
class SupportWindowWin : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // What the product's manifest declares; without it Windows reports 96 dpi to the process.
    SetProcessDPIAware();
  }
  void SetUp() override {
    // The log goes to lines_ as well as stderr, so that a test can count the messages the window
    // code writes.
    lines_ = std::make_shared<testsupport::LogLines>();
    base::SetLogOutputs({lines_, base::StderrOutput()});
  }
  void TearDown() override {
    // Parks the pointer near the bottom left of the screen, away from the centre where the next
    // window opens, so that its button does not start out hovered.
    moveTo(2, GetSystemMetrics(SM_CYSCREEN) - 2);
    w_.reset();
    // find() goes by class and title, so a window still closing could be taken for the next test's
    // window.
    EXPECT_TRUE(eventually([&] { return find() == nullptr; }));
    base::SetLogOutputs({base::StderrOutput()});
  }

  void open() {
    w_ = Open();
    ASSERT_NE(w_, nullptr);
    ASSERT_FALSE(w_->Closed().Done());
    // hwnd_ is assigned inside the condition, so each retry looks the window up afresh until it
    // exists and is visible.
    ASSERT_TRUE(eventually([&] { return (hwnd_ = find()) != nullptr && IsWindowVisible(hwnd_); }));
    // The first paint has come once the background is there.
    ASSERT_TRUE(eventually([&] { return pixel(2, 2) == kBackground; }));
  }
  HWND find() { return FindWindowW(L"KestrelvaneQuickSupport", L"Kestrelvane Quick Support"); }
  double scale() { return expectedDPI() / 96.0; }
  Layout layout() { return ComputeLayout(scale()); }

  struct Picture {
    int width = 0, height = 0;
    std::vector<testsupport::RGB> px;
    Colour at(int x, int y) const {
      // Rows follow one another: in a picture 440 wide, pixel (2, 3) is element 3 * 440 + 2 =
      // 1322. The caller must keep x and y inside the picture.
      auto p = px[static_cast<size_t>(y * width + x)];
      return {p.r, p.g, p.b};
    }
  };
  Picture snapshot() {
    const testsupport::Grab g = testsupport::GrabClient(hwnd_);
    Picture p;
    p.width = g.width, p.height = g.height;
    for (const auto& c : g.px) p.px.push_back({c.r, c.g, c.b});
    return p;
  }
  // For a point outside the picture the answer is the filler {1, 2, 3}, so a small or empty grab
  // does not lead to a read past px.
  Colour pixel(int x, int y) {
    auto p = snapshot();
    return p.width > x && p.height > y ? p.at(x, y) : Colour{1, 2, 3};
  }
  // Waits for the colour, since painting comes some time after the call that caused it. On failure
  // a new snapshot supplies the colour for the message.
  testing::AssertionResult hasColour(int x, int y, Colour want) {
    if (eventually([&] { return pixel(x, y) == want; })) return testing::AssertionSuccess();
    Colour got = pixel(x, y);
    return testing::AssertionFailure() << "pixel " << x << "," << y << " is " << int(got.r) << "," << int(got.g)
                                       << "," << int(got.b) << ", not " << int(want.r) << "," << int(want.g) << ","
                                       << int(want.b);
  }
  // Counts exact matches, so the blended pixels at the edges of smoothed letters do not count. The
  // right and bottom edges of the box are excluded, and the box is clipped to the picture.
  int inked(const Box& b, Colour ink) {
    auto p = snapshot();
    int n = 0;
    for (int y = b.top; y < b.bottom && y < p.height; y++)
      for (int x = b.left; x < b.right && x < p.width; x++)
        if (p.at(x, y) == ink) n++;
    return n;
  }
  void save(const std::string& name) {
    auto p = snapshot();
    // The dpi in the name keeps the parent's and the child's pictures apart, as in
    // wine-96-0-starting.png and wine-144-0-starting.png.
    testsupport::WritePNG(testsupport::BuildPath("supportui/wine-") + std::to_string(expectedDPI()) + "-" + name + ".png",
                          p.width, p.height, p.px);
  }

  // Synthetic mouse input at screen x, y.
  static void send(int x, int y, DWORD flags) {
    INPUT in{};
    in.type = INPUT_MOUSE;
    const int cx = GetSystemMetrics(SM_CXSCREEN), cy = GetSystemMetrics(SM_CYSCREEN);
    // Absolute mouse input spans 65536 steps over the screen, whatever its size. Rounding up makes
    // the way back land on the same pixel: on a screen 1280 wide, x = 1 becomes 52, and 52 * 1280
    // / 65536 is 1.01; rounded down to 51 it would come back as 0.
    in.mi.dx = static_cast<LONG>((x * 65536LL + cx - 1) / cx);
    in.mi.dy = static_cast<LONG>((y * 65536LL + cy - 1) / cy);
    in.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | flags;
    SendInput(1, &in, sizeof in);
  }
  static void moveTo(int x, int y) {
    send(x, y, 0);
    // Waits until the pointer is really there, so that a click sent next does not depend on a move
    // still under way.
    EXPECT_TRUE(eventually([&] {
      POINT p;
      return GetCursorPos(&p) && p.x == x && p.y == y;
    })) << "the pointer did not reach " << x << "," << y;
  }
  // Client coordinates of the window to the screen's.
  POINT screen(int x, int y) {
    POINT p{x, y};
    ClientToScreen(hwnd_, &p);
    return p;
  }
  void moveIn(int x, int y) {
    POINT p = screen(x, y);
    moveTo(p.x, p.y);
  }
  // Press and release carry the same position as the move, so both fall on the one point.
  void clickIn(int x, int y) {
    POINT p = screen(x, y);
    moveTo(p.x, p.y);
    send(p.x, p.y, MOUSEEVENTF_LEFTDOWN);
    send(p.x, p.y, MOUSEEVENTF_LEFTUP);
  }

  std::shared_ptr<testsupport::LogLines> lines_;
  std::shared_ptr<Window> w_;
  HWND hwnd_ = nullptr;
};

TEST_F(SupportWindowWin, WindowAtTheSystemScale) {
  open();
  // If the process saw another dpi than expected, the other tests would compare against a layout
  // at the wrong scale.
  EXPECT_EQ(GetDpiForSystem(), static_cast<UINT>(expectedDPI()));
  const Layout l = layout();
  RECT client;
  ASSERT_TRUE(GetClientRect(hwnd_, &client));
  EXPECT_EQ(client.right, l.width);
  EXPECT_EQ(client.bottom, l.height);
  // The literal sizes check ComputeLayout too, which the lines above merely compare with the
  // window: 440 * 1.5 = 660 and 360 * 1.5 = 540.
  if (expectedDPI() == 96) {
    EXPECT_EQ(client.right, 440);
    EXPECT_EQ(client.bottom, 360);
    EXPECT_EQ(l.button, (Box{24, 296, 416, 338}));
  } else if (expectedDPI() == 144) {
    EXPECT_EQ(client.right, 660);
    EXPECT_EQ(client.bottom, 540);
    EXPECT_EQ(l.button, (Box{36, 444, 624, 507}));
  }
  const DWORD style = static_cast<DWORD>(GetWindowLongW(hwnd_, GWL_STYLE));
  // The mask is WS_CAPTION (0xC00000), WS_SYSMENU (0x80000) and WS_MINIMIZEBOX (0x20000): a title
  // bar with close and minimise, while the next line rules out resizing and maximising.
  EXPECT_EQ(style & 0xCA0000u, 0xCA0000u);
  EXPECT_EQ(style & (WS_THICKFRAME | WS_MAXIMIZEBOX), 0u);
  EXPECT_TRUE(GetWindowLongW(hwnd_, GWL_EXSTYLE) & WS_EX_APPWINDOW);
  EXPECT_EQ(GetClassLongPtrW(hwnd_, GCL_STYLE), 0);
  // Centred on the primary screen.
  RECT outer;
  ASSERT_TRUE(GetWindowRect(hwnd_, &outer));
  // Centring counts the whole window with its frame and title bar, not the client area measured
  // above.
  EXPECT_EQ(outer.left, (GetSystemMetrics(SM_CXSCREEN) - (outer.right - outer.left)) / 2);
  EXPECT_EQ(outer.top, (GetSystemMetrics(SM_CYSCREEN) - (outer.bottom - outer.top)) / 2);
  EXPECT_EQ(GetForegroundWindow(), hwnd_);
}

TEST_F(SupportWindowWin, StatesPaintTheirColoursAndTexts) {
  open();
  const Layout l = layout();
  const int dx = (l.dot.left + l.dot.right) / 2, dy = (l.dot.top + l.dot.bottom) / 2;
  // A point near the button's top-left, right of the rounded corner and above the label, so that
  // it shows the plain button colour.
  const int bx = l.button.left + Scaled(20, scale()), by = l.button.top + Scaled(3, scale());
  // With the pointer over the button, the hover colour would be painted instead of the normal one.
  moveTo(2, GetSystemMetrics(SM_CYSCREEN) - 2);

  EXPECT_TRUE(hasColour(dx, dy, DotColour(StateStarting)));
  EXPECT_TRUE(hasColour(l.codeBox.left + 10, l.codeBox.top + 10, kCodeBox));
  EXPECT_TRUE(hasColour(bx, by, kButton));
  EXPECT_GT(inked(l.heading, kHeadingColour), 0);
  EXPECT_GT(inked(l.warning, kWarningColour), 0);
  EXPECT_GT(inked(l.instructions, kText), 0);
  // The box has ink even before a code arrives, so this count is the baseline that the real code
  // must exceed.
  const int placeholder = inked(l.codeBox, kText);
  EXPECT_GT(placeholder, 0);
  save("0-starting");

  w_->Set("123 456 789", StateWaiting, "Waiting for your helper to connect\u2026");
  EXPECT_TRUE(hasColour(dx, dy, DotColour(StateWaiting)));
  EXPECT_TRUE(eventually([&] { return inked(l.codeBox, kText) > placeholder; }));
  const int codeInk = inked(l.codeBox, kText);
  save("1-waiting");

  // An empty code keeps the one shown.
  w_->Set("", StateConnected, "alice@example.org is controlling this computer");
  EXPECT_TRUE(hasColour(dx, dy, DotColour(StateConnected)));
  EXPECT_TRUE(hasColour(bx, by, kEndButton));
  // The same count of text pixels as before shows that the empty code did not clear or replace the
  // digits.
  EXPECT_EQ(inked(l.codeBox, kText), codeInk);
  save("2-connected");

  w_->Set("", StateProblem, "Connection lost. Reconnecting\u2026");
  EXPECT_TRUE(hasColour(dx, dy, DotColour(StateProblem)));
  EXPECT_TRUE(hasColour(bx, by, kButton));
  save("3-problem");

  // A status longer than the line ends in an ellipsis inside the line.
  w_->Set("", StateWaiting, std::string(200, 'W'));
  // Two hundred letters without a blank offer no place to wrap, so the text has to be cut.
  EXPECT_TRUE(eventually([&] { return inked(l.status, kText) > 0; }));
  // The strip from the line's right end to the window's edge, 416 to 440 at 96 dpi, must hold no
  // text.
  EXPECT_EQ(inked({l.status.right, l.status.top, l.width, l.status.bottom}, kText), 0);
  save("4-long-status");
}

TEST_F(SupportWindowWin, HoverAndTheButtonByState) {
  open();
  const Layout l = layout();
  const int bx = (l.button.left + l.button.right) / 2, by = l.button.top + Scaled(3, scale());
  std::atomic<int> ends{0};
  std::atomic<DWORD> actionThread{0};
  w_->SetOnEnd([&] {
    // The thread is stored before the count goes up, so a test that sees the new count also sees
    // the thread that made it.
    actionThread = GetCurrentThreadId();
    ends++;
  });

  moveIn(bx, l.button.top + 5);
  EXPECT_TRUE(hasColour(bx, by, kButtonHover));
  moveIn(5, 5);
  EXPECT_TRUE(hasColour(bx, by, kButton));

  w_->Set("111 222 333", StateConnected, "bob@example.org can see this computer");
  EXPECT_TRUE(hasColour(bx, by, kEndButton));
  moveIn(bx, l.button.top + 5);
  EXPECT_TRUE(hasColour(bx, by, kEndButtonHover));
  save("5-end-session-hover");
  clickIn(l.button.right, l.button.top + 5);  // the right edge is outside
  clickIn(l.button.left, l.button.top);       // the top-left corner is inside
  // The box excludes its right edge: at 96 dpi the button covers x from 24 to 415, so the click at
  // 416 must not count while the one at 24 does.
  EXPECT_TRUE(eventually([&] { return ends == 1; }));
  // A click in the middle is the marker: once its run has come, the edge click was handled.
  clickIn(bx, (l.button.top + l.button.bottom) / 2);
  EXPECT_TRUE(eventually([&] { return ends == 2; }));
  EXPECT_EQ(ends, 2);
  // The action must run on neither the caller's thread nor the window's, so that a slow action
  // cannot stop the window from painting and taking input.
  EXPECT_NE(actionThread, GetCurrentThreadId());
  EXPECT_NE(actionThread, GetWindowThreadProcessId(hwnd_, nullptr));
  EXPECT_FALSE(w_->Closed().Done());
  EXPECT_TRUE(IsWindow(hwnd_));

  // In any other state the button closes the window.
  w_->Set("", StateWaiting, "Session ended. Your helper can connect again with the same code.");
  // The hover colour is expected because the pointer still rests on the button from the last
  // click.
  EXPECT_TRUE(hasColour(bx, by, kButtonHover));
  clickIn(bx, (l.button.top + l.button.bottom) / 2);
  EXPECT_TRUE(eventually([&] { return w_->Closed().Done(); }));
  EXPECT_TRUE(eventually([&] { return find() == nullptr; }));
  // The click that closed the window must not have run the end action as well.
  EXPECT_EQ(ends, 2);
}

TEST_F(SupportWindowWin, TheTitleBarsCloseAndCloseFromAnyThread) {
  open();
  // In the connected state the button would end the session, so this shows that the title bar
  // closes the window whatever the button means.
  w_->Set("1", StateConnected, "carol@example.org is controlling this computer");
  // The title bar's close button and Alt+F4 both come as SC_CLOSE.
  PostMessageW(hwnd_, WM_SYSCOMMAND, SC_CLOSE, 0);
  EXPECT_TRUE(eventually([&] { return w_->Closed().Done(); }));
  EXPECT_TRUE(eventually([&] { return find() == nullptr; }));
  w_.reset();

  open();
  // The thread holds its own shared reference, and Close() is called away from the thread that
  // opened the window.
  std::thread([w = w_] { w->Close(); }).join();
  EXPECT_TRUE(eventually([&] { return w_->Closed().Done(); }));
  // Once the window is gone, Set() and a repeated Close() must still be harmless calls.
  w_->Set("2", StateWaiting, "stored only");
  w_->Close();
}

TEST_F(SupportWindowWin, ASecondWindowInTheProcessCountsAsClosed) {
  if (expectedDPI() != 96) GTEST_SKIP() << "the parent covers it";
  open();
  // The first window's class is still registered in this process, so registering it again fails.
  // Open() logs that and returns an object that is already closed, not null.
  auto second = Open();
  EXPECT_TRUE(second->Closed().Done());
  EXPECT_EQ(lines_->Count("quick support window: RegisterClassEx: "), 1);
  second->Set("x", StateWaiting, "stored only");
  second.reset();
  // Dropping the second object must leave the first window open.
  EXPECT_FALSE(w_->Closed().Done());
}

// Runs the tests again in a child process that sees 144 dpi.
TEST_F(SupportWindowWin, AtOneHundredFortyFourDPI) {
  // The child's filter matches this test too; without the skip each child would start another.
  if (std::getenv(kChildEnv)) GTEST_SKIP() << "this is the child";
  HKEY key;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Control Panel\\Desktop", 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // The user's old value is kept for restoring. A value of another type counts as absent.
  DWORD old = 0, size = sizeof old, type = 0;
  bool hadOld = RegQueryValueExW(key, L"LogPixels", nullptr, &type, reinterpret_cast<BYTE*>(&old), &size) ==
                    ERROR_SUCCESS &&
                type == REG_DWORD;
  DWORD dpi = 144;
  ASSERT_EQ(RegSetValueExW(key, L"LogPixels", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dpi), sizeof dpi),
            ERROR_SUCCESS);
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring cmd = L"\"" + std::wstring(exe) + L"\" --gtest_filter=SupportWindowWin.*";
  // The child copies the environment when it is created, so the variable is needed just for that
  // call and is removed straight after.
  SetEnvironmentVariableW(L"KV_SUPPORTUI_EXPECT_DPI", L"144");
  STARTUPINFOW si{sizeof si};
  PROCESS_INFORMATION pi{};
  BOOL started = CreateProcessW(exe, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  SetEnvironmentVariableW(L"KV_SUPPORTUI_EXPECT_DPI", nullptr);
  // Stays 99 if the child does not start. If the wait runs out, the exit code reads as
  // STILL_ACTIVE (259), so that fails the test too.
  DWORD code = 99;
  if (started) {
    WaitForSingleObject(pi.hProcess, 120000);
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  // The registry is put back before the assertions below, because a failed ASSERT leaves the test
  // at once and the user's setting would stay at 144.
  if (hadOld) {
    RegSetValueExW(key, L"LogPixels", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&old), sizeof old);
  } else {
    RegDeleteValueW(key, L"LogPixels");
  }
  RegCloseKey(key);
  ASSERT_TRUE(started);
  EXPECT_EQ(code, 0u) << "the tests at 144 dpi failed (their output is above)";
}

}  // namespace
}  // namespace supportui
