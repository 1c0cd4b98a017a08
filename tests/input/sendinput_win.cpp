// Input sent with SendInput arrives at a window of this test (under Wine: on the test
// script's X display). Scan-code-only keys are not checked here: Wine delivers them with
// virtual key 0, so their records are checked by the portable tests instead.
#include <gtest/gtest.h>
#include <windows.h>
#include <windowsx.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "input/input.h"

namespace input {
namespace {

// Each test covers the primary screen with a topmost popup, injects input through an Injector and
// compares the messages the popup receives with what was sent. The window procedure appends them
// to the fixture's vector through a global pointer. Injected input is recorded only while the test
// thread dispatches messages, so Pump both waits for input and delivers it; Of then filters the
// record by kind, keeping arrival order.
struct msg {
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};

// Points at the current fixture's msgs_, since a window procedure gets no fixture argument. While
// it is null, messages still get default handling but are not recorded.
std::vector<msg>* received = nullptr;

LRESULT CALLBACK TestWndProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  switch (m) {
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_CHAR:
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_MBUTTONDOWN:
    case WM_MBUTTONUP:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_XBUTTONDOWN:
    case WM_XBUTTONUP:
    case WM_MOUSEWHEEL:
    case WM_MOUSEHWHEEL:
      if (received) received->push_back({m, wp, lp});
      break;
  }
  return DefWindowProcW(w, m, wp, lp);
}

class SendInputInjection : public ::testing::Test {
 protected:
  void SetUp() override {
    received = &msgs_;
    WNDCLASSW wc{};
    wc.lpfnWndProc = TestWndProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"KvInputTest";
    // The class stays registered after a test, so in a later test of the same process this call
    // fails as a duplicate and the earlier registration serves.
    RegisterClassW(&wc);
    w_ = GetSystemMetrics(SM_CXSCREEN);
    h_ = GetSystemMetrics(SM_CYSCREEN);
    hwnd_ = CreateWindowExW(WS_EX_TOPMOST, L"KvInputTest", L"input test", WS_POPUP | WS_VISIBLE, 0, 0, w_, h_,
                            nullptr, nullptr, wc.hInstance, nullptr);
    ASSERT_NE(hwnd_, nullptr);
    SetForegroundWindow(hwnd_);
    SetFocus(hwnd_);
    // The condition never holds, so this dispatches creation and focus messages for the full 300
    // ms before anything is injected.
    Pump([] { return false; }, std::chrono::milliseconds(300));
    auto inj = Injector::New();
    ASSERT_TRUE(inj) << inj.error().Message();
    inj_ = std::move(*inj);
    inj_->SetTarget(0, 0, w_, h_);
  }

  void TearDown() override {
    inj_.reset();
    if (hwnd_) DestroyWindow(hwnd_);
    // Cleared while msgs_ still exists, so a late message cannot reach a destroyed vector.
    received = nullptr;
  }

  // Dispatches messages until done() or the time is up; true when done.
  bool Pump(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      MSG m;
      while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        // Posts the WM_CHAR messages that the text test counts; without it only key messages would
        // arrive.
        TranslateMessage(&m);
        DispatchMessageW(&m);
      }
      if (done()) return true;
      // Wakes on new input or after 10 ms, so the deadline is still checked when nothing arrives.
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    return false;
  }

  std::vector<msg> Of(std::initializer_list<UINT> kinds) const {
    std::vector<msg> out;
    for (const auto& m : msgs_)
      for (UINT k : kinds)
        if (m.message == k) out.push_back(m);
    return out;
  }

  std::vector<msg> msgs_;
  HWND hwnd_ = nullptr;
  int w_ = 0, h_ = 0;
  std::unique_ptr<Injector> inj_;
};

TEST_F(SendInputInjection, VirtualKeysAndTextArrive) {
  inj_->Key("Pause", true);
  inj_->Key("Pause", false);
  inj_->Text("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");  // "aé€😀"
  // Four characters give five messages, because U+1F600 arrives as the UTF-16 pair D83D, DE00.
  const std::vector<WPARAM> chars = {u'a', 0xE9, 0x20AC, 0xD83D, 0xDE00};
  ASSERT_TRUE(Pump([&] { return Of({WM_CHAR}).size() >= chars.size(); }));
  auto downs = Of({WM_KEYDOWN});
  ASSERT_FALSE(downs.empty());
  EXPECT_EQ(downs[0].wParam, static_cast<WPARAM>(VK_PAUSE));
  auto ups = Of({WM_KEYUP});
  ASSERT_FALSE(ups.empty());
  EXPECT_EQ(ups[0].wParam, static_cast<WPARAM>(VK_PAUSE));
  std::vector<WPARAM> got;
  for (const auto& m : Of({WM_CHAR})) got.push_back(m.wParam);
  EXPECT_EQ(got, chars);
}

TEST_F(SendInputInjection, PointerButtonsAndWheelArrive) {
  // A display of (w/2 + 1) × (h/2 + 1) at (100, 50): its centre is a whole pixel.
  int dw = w_ / 2 + 1, dh = h_ / 2 + 1;
  inj_->SetTarget(100, 50, dw, dh);
  inj_->Move(0.5, 0.5);
  // Pixels run from 0 to dw - 1: a 1280 × 720 screen gives dw = 641, dh = 361 and the centre (420,
  // 230).
  int x = 100 + (dw - 1) / 2, y = 50 + (dh - 1) / 2;
  // The borderless popup starts at the screen origin, so its client coordinates equal screen
  // coordinates.
  auto at = [&](const msg& m) { return GET_X_LPARAM(m.lParam) == x && GET_Y_LPARAM(m.lParam) == y; };
  ASSERT_TRUE(Pump([&] {
    for (const auto& m : Of({WM_MOUSEMOVE}))
      if (at(m)) return true;
    return false;
  })) << "no WM_MOUSEMOVE at " << x << "," << y;

  for (int b : {0, 1, 2, 3}) {
    inj_->Button(b, true);
    inj_->Button(b, false);
  }
  inj_->Wheel(0, -240);
  const std::vector<UINT> want = {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_MBUTTONDOWN, WM_MBUTTONUP, WM_RBUTTONDOWN,
                                  WM_RBUTTONUP,   WM_XBUTTONDOWN, WM_XBUTTONUP,  WM_MOUSEWHEEL};
  std::vector<UINT> got;
  std::vector<msg> buttons;
  // Pump calls this repeatedly, so both lists are rebuilt each time; appending would count
  // messages twice.
  auto collect = [&] {
    got.clear(), buttons.clear();
    for (const auto& m : msgs_) {
      if (std::find(want.begin(), want.end(), m.message) == want.end()) continue;
      got.push_back(m.message);
      buttons.push_back(m);
    }
    return got.size() >= want.size();
  };
  ASSERT_TRUE(Pump(collect));
  EXPECT_EQ(got, want);
  ASSERT_EQ(buttons.size(), want.size());
  // Stops before the last entry, the wheel message, whose position is not compared.
  for (size_t i = 0; i + 1 < buttons.size(); ++i) EXPECT_TRUE(at(buttons[i])) << "message " << i;
  EXPECT_EQ(GET_XBUTTON_WPARAM(buttons[6].wParam), XBUTTON1);
  EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(buttons[8].wParam), -240);
}

}  // namespace
}  // namespace input
