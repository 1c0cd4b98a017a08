// The Win32 banner (under Wine here): one banner for the whole process, as in the product.
// The run at 144 dpi starts this executable again with LogPixels set to 144 for the current
// user; the child runs the geometry and click tests at that scale.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "banner/banner.h"
#include "logs.h"
#include "png.h"
#include "banner/layout.h"
#include "base/log.h"
#include "base/text.h"
#include "paths.h"
#include "grab_win.h"

namespace banner {
namespace {

using namespace std::chrono_literals;

// Set only for the child process. Its value is the DPI the child must see.
constexpr char kChildEnv[] = "KV_BANNER_EXPECT_DPI";

using Lines = testsupport::LogLines;

bool eventually(const std::function<bool()>& cond) { return testsupport::Eventually(cond); }

// Wine's ntdll exports this function and the one in Windows does not, so finding it tells the two
// apart.
bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// Returns 0 when the variable is absent, which the tests read as "this is the parent run".
int expectedDPI() {
  const char* v = std::getenv(kChildEnv);
  return v ? std::atoi(v) : 0;
}

// Holds one banner and one log collector for the whole suite, because a second Start in the
// process fails. Visibility and label therefore carry over from test to test, and the order of the
// tests matters: the one that expects a hidden window must run before those that call Show.
class BannerWin : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // What the product's manifest declares; without it Windows reports 96 dpi to the process.
    SetProcessDPIAware();
    // The collector is installed before Start, so that lines logged during start-up can be counted
    // later.
    lines_ = new std::shared_ptr<Lines>(std::make_shared<Lines>());
    base::SetLogOutputs({*lines_, base::StderrOutput()});
    banner_ = new std::shared_ptr<Banner>(Start());
  }
  static void TearDownTestSuite() {
    // The banner is released first, while the collector is still installed, so anything logged on
    // the way down still has a place to go.
    delete banner_;
    banner_ = nullptr;
    base::SetLogOutputs({base::StderrOutput()});
    delete lines_;
  }

  Banner* b() { return banner_->get(); }
  static Lines& lines() { return **lines_; }

  HWND window() { return FindWindowW(L"KestrelvaneSessionBanner", L"Kestrelvane remote session"); }

  // The banner's layout for a label, measured with the font the banner draws with.
  Layout expected(std::string_view label = kDefaultText) {
    // At 144 dpi the scale is 1.5 and the font height is 22.5 rounded up to 23. The minus sign
    // below asks for character height rather than cell height. Font, weight and scale must match
    // what the banner draws with, or the expected boxes drift from the real ones.
    const double scale = ScaleFromDPI(GetDpiForSystem());
    HDC dc = CreateCompatibleDC(nullptr);
    HFONT font = CreateFontW(-Scaled(15, scale), 0, 0, 0, 600, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                             CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_DONTCARE, L"Segoe UI");
    HGDIOBJ old = SelectObject(dc, font);
    const auto measure = [dc](std::string_view s) {
      // GDI counts UTF-16 units, so the label is converted first and the length passed is that of
      // the wide string.
      const std::wstring w = base::Wide(s);
      SIZE size{};
      GetTextExtentPoint32W(dc, w.c_str(), static_cast<int>(w.size()), &size);
      return static_cast<int>(size.cx);
    };
    const Layout l = ComputeLayout(
        scale, Monitor{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN), true}, label, measure);
    // A font must not be deleted while selected into a device context, so the old one goes back
    // first.
    SelectObject(dc, old);
    DeleteObject(font);
    DeleteDC(dc);
    return l;
  }

  // The window's client area as drawn, row by row.
  struct Picture {
    int width = 0, height = 0;
    std::vector<Colour> px;
    // Rows follow each other without padding: in a picture 460 wide, (2, 2) is index 922. There is
    // no range check, so x and y must lie inside the picture.
    Colour at(int x, int y) const { return px[static_cast<size_t>(y * width + x)]; }
    bool operator==(const Picture&) const = default;
  };
  Picture snapshot() {
    const testsupport::Grab g = testsupport::GrabClient(window());
    Picture p;
    p.width = g.width, p.height = g.height;
    for (const auto& c : g.px) p.px.push_back({c.r, c.g, c.b});
    return p;
  }
  Colour pixel(int x, int y) { return snapshot().at(x, y); }
  // The banner as drawn, as a PNG under the build folder.
  void save(const std::string& name) {
    // The DPI is part of the file name, so the parent run and the 144 dpi child do not overwrite
    // each other's picture.
    Picture p = snapshot();
    std::vector<testsupport::RGB> px;
    for (const Colour& c : p.px) px.push_back({c.r, c.g, c.b});
    testsupport::WritePNG(testsupport::BuildPath("banner/wine-") + std::to_string(GetDpiForSystem()) + "-" + name + ".png",
                          p.width, p.height, px);
  }

  testing::AssertionResult hasColour(int x, int y, Colour want) {
    // Painting happens some time after the call that causes it, so the pixel is polled. The
    // failure message takes a fresh sample, which can be newer than the last one compared.
    if (eventually([&] { return pixel(x, y) == want; })) return testing::AssertionSuccess();
    Colour got = pixel(x, y);
    return testing::AssertionFailure() << "pixel " << x << "," << y << " is " << int(got.r) << "," << int(got.g)
                                       << "," << int(got.b);
  }

  // Synthetic mouse input at screen x, y, as a person would click.
  static void send(int x, int y, DWORD flags) {
    INPUT in{};
    in.type = INPUT_MOUSE;
    const int cx = GetSystemMetrics(SM_CXSCREEN), cy = GetSystemMetrics(SM_CYSCREEN);
    // Rounded up, so that the system's x * 65536 / width (rounded down) gives x back.
    in.mi.dx = static_cast<LONG>((x * 65536LL + cx - 1) / cx);
    // For y = 10 on a screen 480 high this gives 1366, which maps back to 10. Rounding down would
    // give 1365, which maps back to 9.
    in.mi.dy = static_cast<LONG>((y * 65536LL + cy - 1) / cy);
    in.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | flags;
    SendInput(1, &in, sizeof in);
  }
  static void moveTo(int x, int y) {
    send(x, y, 0);
    // SendInput only queues the event, so wait until the cursor is really there before a caller
    // clicks or samples a colour.
    EXPECT_TRUE(eventually([&] {
      POINT p;
      return GetCursorPos(&p) && p.x == x && p.y == y;
    })) << "the pointer did not reach " << x << "," << y;
  }
  static void clickAt(int x, int y) {
    moveTo(x, y);
    send(x, y, MOUSEEVENTF_LEFTDOWN);
    send(x, y, MOUSEEVENTF_LEFTUP);
  }

  // Plain pointers, so that the objects are destroyed in TearDownTestSuite and not by static
  // destructors at exit.
  static std::shared_ptr<Lines>* lines_;
  static std::shared_ptr<Banner>* banner_;
};

std::shared_ptr<Lines>* BannerWin::lines_;
std::shared_ptr<Banner>* BannerWin::banner_;

// Has no expectations: it passes if all four calls return when given no banner.
TEST_F(BannerWin, MissingBannerIsSafe) {
  Show(nullptr);
  Hide(nullptr);
  SetText(nullptr, "x");
  OnDisconnect(nullptr, [] {});
}

TEST_F(BannerWin, WindowAtTheSystemScale) {
  ASSERT_NE(b(), nullptr);
  HWND hwnd = window();
  ASSERT_NE(hwnd, nullptr);
  EXPECT_FALSE(IsWindowVisible(hwnd));
  // Comparing with the whole mask requires all of its bits; a plain non-zero test would pass with
  // just one of them. Other style bits are ignored.
  EXPECT_EQ(GetWindowLongW(hwnd, GWL_EXSTYLE) & 0x08000088, 0x08000088);
  EXPECT_EQ(static_cast<DWORD>(GetWindowLongW(hwnd, GWL_STYLE)) & WS_POPUP, static_cast<DWORD>(WS_POPUP));
  EXPECT_EQ(GetClassLongPtrW(hwnd, GCL_STYLE), 0);

  RECT r;
  ASSERT_TRUE(GetWindowRect(hwnd, &r));
  const Layout l = expected();
  EXPECT_EQ((Box{r.left, r.top, r.right, r.bottom}), l.window);
  const int cx = GetSystemMetrics(SM_CXSCREEN);
  // The child goes by the DPI it was told to expect. If the system still reported 96 there, the
  // 144 case would fail instead of the test quietly passing at the wrong scale.
  switch (expectedDPI() ? expectedDPI() : static_cast<int>(GetDpiForSystem())) {
    case 144:
      // At least 690 by 60 (wider when the label needs it), 18 from the top, centred; the
      // button 11 from the edges.
      EXPECT_EQ(GetDpiForSystem(), 144u);
      EXPECT_GE(r.right - r.left, 690);
      EXPECT_EQ(r.bottom - r.top, 60);
      EXPECT_EQ(r.top, 18);
      EXPECT_EQ(r.left, (cx - (r.right - r.left)) / 2);
      EXPECT_EQ(l.button.top, 11);
      EXPECT_EQ(l.button.bottom, 49);
      // The layout's button box is relative to the window, so it is compared with the window's
      // width and not with r.right, a screen position.
      EXPECT_EQ(l.button.right, r.right - r.left - 11);
      EXPECT_GE(l.button.Width(), 145);
      break;
    case 96:
      EXPECT_GE(r.right - r.left, 460);
      EXPECT_EQ(r.bottom - r.top, 40);
      EXPECT_EQ(r.top, 12);
      break;
    default:
      break;
  }
  // Wine, like Windows before 10 version 2004, refuses to keep the window out of capture.
  if (underWine()) {
    EXPECT_EQ(lines().Count("banner: this Windows version can't hide the banner from capture; viewers will see it too"),
              1);
  }
}

TEST_F(BannerWin, ShowAndHideKeepTheFocusWhereItWas) {
  HWND hwnd = window();
  ASSERT_NE(hwnd, nullptr);
  // An ordinary window of this thread stands in for the application the user is working in.
  HWND app = CreateWindowExW(0, L"STATIC", L"an application", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 300, 300, 200,
                             nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(app, nullptr);
  SetForegroundWindow(app);
  SetFocus(app);
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  // Taken after the queue is drained, so the activation is complete. The later check compares with
  // this value rather than with app, since the system may refuse SetForegroundWindow.
  HWND before = GetForegroundWindow();

  Show(b());
  EXPECT_TRUE(eventually([&] { return IsWindowVisible(hwnd) != 0; }));
  EXPECT_TRUE(GetWindowLongW(hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST);
  EXPECT_NE(GetForegroundWindow(), hwnd);
  EXPECT_EQ(GetForegroundWindow(), before);

  Hide(b());
  EXPECT_TRUE(eventually([&] { return IsWindowVisible(hwnd) == 0; }));
  // Showing again proves that Hide does not use the window up.
  Show(b());
  EXPECT_TRUE(eventually([&] { return IsWindowVisible(hwnd) != 0; }));
  DestroyWindow(app);
}

TEST_F(BannerWin, PaintsTheColoursAndTheText) {
  HWND hwnd = window();
  ASSERT_NE(hwnd, nullptr);
  const Layout l = expected();
  // Parks the pointer at the bottom left, away from the banner, so the button is first seen
  // without its hover colour.
  moveTo(5, GetSystemMetrics(SM_CYSCREEN) - 5);
  Show(b());
  ASSERT_TRUE(eventually([&] { return IsWindowVisible(hwnd) != 0; }));
  const int mid = (l.button.left + l.button.right) / 2;
  EXPECT_TRUE(hasColour(2, 2, kBackground));
  EXPECT_TRUE(hasColour((l.dot.left + l.dot.right) / 2, l.window.Height() / 2, kDot));
  // One pixel below the button's top edge is above its caption, so the sample hits the fill and
  // not a letter.
  EXPECT_TRUE(hasColour(mid, l.button.top + 1, kButton));

  auto textArea = [&] {
    Picture p = snapshot();
    std::vector<Colour> all;
    // Only the columns of the label are compared, so a change of the button's colour cannot pass
    // for a change of text.
    for (int y = 0; y < p.height; y++)
      for (int x = l.text.left; x < l.text.right; x++) all.push_back(p.at(x, y));
    return all;
  };
  SetText(b(), "");
  // The picture may not change at all here, so there is no condition to poll for, only a fixed
  // wait before the reference is taken.
  std::this_thread::sleep_for(200ms);
  auto standard = textArea();
  SetText(b(), "bob is viewing this computer");
  EXPECT_TRUE(eventually([&] { return textArea() != standard; }));
  save("label");
  SetText(b(), "");
  EXPECT_TRUE(eventually([&] { return textArea() == standard; }));

  // Hover: the button turns red under the pointer and back when it leaves; hiding clears it.
  moveTo(l.window.left + mid, l.window.top + l.button.top + 2);
  EXPECT_TRUE(hasColour(mid, l.button.top + 1, kButtonHover));
  // This point is still inside the banner, so it checks leaving the button, not leaving the
  // window.
  moveTo(l.window.left + 5, l.window.top + 5);
  EXPECT_TRUE(hasColour(mid, l.button.top + 1, kButton));
  moveTo(l.window.left + mid, l.window.top + l.button.top + 2);
  EXPECT_TRUE(hasColour(mid, l.button.top + 1, kButtonHover));
  Hide(b());
  ASSERT_TRUE(eventually([&] { return IsWindowVisible(hwnd) == 0; }));
  // The pointer moves away while the window is hidden, so the banner gets no mouse movement that
  // would reset the colour. The plain button after Show must come from hiding.
  moveTo(5, GetSystemMetrics(SM_CYSCREEN) - 5);
  Show(b());
  ASSERT_TRUE(eventually([&] { return IsWindowVisible(hwnd) != 0; }));
  EXPECT_TRUE(hasColour(mid, l.button.top + 1, kButton));
}

TEST_F(BannerWin, ClickOnTheButtonDisconnectsOnce) {
  HWND hwnd = window();
  ASSERT_NE(hwnd, nullptr);
  std::atomic<int> runs{0};
  std::atomic<DWORD> actionThread{0};
  OnDisconnect(b(), [&] {
    // Stored before the counter goes up, so a test thread that sees the new count also sees the
    // thread id. Both are atomic because the action runs on another thread.
    actionThread = GetCurrentThreadId();
    runs++;
  });
  Show(b());
  ASSERT_TRUE(eventually([&] { return IsWindowVisible(hwnd) != 0; }));

  const Layout l = expected();
  // Layout boxes start at the window's corner while clicks use screen positions, hence the added
  // origin. For a button from 534 to 679, the clicks at 533 and 679 must miss and the one at 534
  // must count.
  const int x0 = l.window.left, y0 = l.window.top, cy = l.window.Height() / 2;
  clickAt(x0 + l.text.left + 10, y0 + cy);     // on the text
  clickAt(x0 + l.button.left - 1, y0 + cy);    // just left of the button
  clickAt(x0 + l.button.right, y0 + cy);       // its right edge is outside
  clickAt(x0 + l.button.left, y0 + l.button.top);  // its top-left corner is inside
  EXPECT_TRUE(eventually([&] { return runs == 1; }));
  // A click in the middle of the button is the marker: once its run has come, every earlier
  // click has been handled, and only the corner one may have counted.
  clickAt(x0 + (l.button.left + l.button.right) / 2, y0 + cy);
  EXPECT_TRUE(eventually([&] { return runs >= 2; }));
  // One run for the corner and one for the marker. A miss that was wrongly counted would make it
  // 3.
  EXPECT_EQ(runs, 2);
  // The action runs on neither the test's thread nor the window's, so a slow action does not hold
  // up the banner's messages.
  EXPECT_NE(actionThread, GetCurrentThreadId());
  EXPECT_NE(actionThread, GetWindowThreadProcessId(hwnd, nullptr));
  EXPECT_NE(GetForegroundWindow(), hwnd);
  moveTo(5, GetSystemMetrics(SM_CYSCREEN) - 5);
}

TEST_F(BannerWin, SecondStartInTheProcessFails) {
  if (expectedDPI()) GTEST_SKIP() << "the parent covers it";
  auto second = Start();
  EXPECT_EQ(second, nullptr);
  // The failed second start leaves one line for the class registration and one for the outcome.
  EXPECT_EQ(lines().Count("banner: RegisterClassEx: "), 1);
  EXPECT_EQ(lines().Count("banner: could not create the session indicator window"), 1);
  // The first banner still works.
  Hide(b());
  EXPECT_TRUE(eventually([&] { return IsWindowVisible(window()) == 0; }));
}

// Runs the geometry and click tests again in a child process that sees 144 dpi.
TEST_F(BannerWin, AtOneHundredFortyFourDPI) {
  if (expectedDPI()) GTEST_SKIP() << "this is the child";
  HKEY key;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Control Panel\\Desktop", 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  DWORD old = 0, size = sizeof old, type = 0;
  // Only an existing DWORD counts as an old value to put back; otherwise the value is deleted at
  // the end.
  bool hadOld = RegQueryValueExW(key, L"LogPixels", nullptr, &type, reinterpret_cast<BYTE*>(&old), &size) ==
                    ERROR_SUCCESS &&
                type == REG_DWORD;
  DWORD dpi = 144;
  ASSERT_EQ(RegSetValueExW(key, L"LogPixels", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dpi), sizeof dpi),
            ERROR_SUCCESS);

  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring cmd = L"\"" + std::wstring(exe) +
                     L"\" --gtest_filter=BannerWin.WindowAtTheSystemScale:BannerWin.ClickOnTheButtonDisconnectsOnce:"
                     L"BannerWin.PaintsTheColoursAndTheText";
  // The child inherits the environment as it is at creation, so the variable is needed only around
  // CreateProcessW and is removed right after it.
  SetEnvironmentVariableW(L"KV_BANNER_EXPECT_DPI", L"144");
  STARTUPINFOW si{sizeof si};
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into its command line, so it gets the string's own mutable buffer.
  BOOL started = CreateProcessW(exe, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  SetEnvironmentVariableW(L"KV_BANNER_EXPECT_DPI", nullptr);
  // Stays 99 if the child never starts, so that cannot look like success. A child still running
  // after the 120 seconds reports a non-zero code too.
  DWORD code = 99;
  if (started) {
    WaitForSingleObject(pi.hProcess, 120000);
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  // The user's setting is restored before the checks below, because a failing ASSERT leaves the
  // function at once.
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
}  // namespace banner
