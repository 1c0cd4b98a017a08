// The question on Windows: the choice between the window and the message box, the composition
// of the WTSSendMessageW call (through the hooks: Wine has no such function), and the real
// question window under Wine, answered with the keyboard and withdrawn by cancellation.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

#include "logs.h"
#include "png.h"
#include "session/ask.h"
#include "paths.h"
#include "grab_win.h"

namespace session {
namespace {

TEST(AskWindows, CallCompositionSessionChoiceAndAnswers) {
  struct row {
    bool processOK;
    uint32_t processSession;
    uint32_t wantSession;
    bool sendOK;
    int answer;
    Answer want;
  };
  const row rows[] = {
      {true, 2, 2, true, kIDYes, Answer::Yes},    // the process's own session
      {true, 0, 7, true, kIDYes, Answer::Yes},    // session 0 (a service): the console session
      {false, 3, 7, true, 7, Answer::No},         // lookup failed: console; IDNO
      {true, 2, 2, true, 32000, Answer::Timeout}, // IDTIMEOUT
      {true, 2, 2, false, kIDYes, Answer::No},    // the call failed
  };
  for (const auto& r : rows) {
    wtsMessage got;
    wtsHooks h;
    h.processSession = [&](uint32_t& s) {
      s = r.processSession;
      return r.processOK;
    };
    h.consoleSession = [] { return 7u; };
    h.send = [&](const wtsMessage& m, int& answer) {
      got = m;
      answer = r.answer;
      return r.sendOK;
    };
    h.window = [] { return std::optional<Answer>(); };  // the window could not be made
    setWTSHooks(h);
    EXPECT_EQ(askAtComputer("Kestrelvane: someone wants to connect", "Allow ü?", std::chrono::seconds(60)), r.want);
    EXPECT_EQ(got.session, r.wantSession);
    EXPECT_EQ(got.style, 0x50124u);
    EXPECT_EQ(got.timeoutSeconds, 60u);
    EXPECT_TRUE(got.wait);
    EXPECT_EQ(got.title, u"Kestrelvane: someone wants to connect");
    EXPECT_EQ(got.titleBytes, 37u * 2);
    EXPECT_EQ(got.text, u"Allow \u00fc?");
    EXPECT_EQ(got.textBytes, 8u * 2);
  }
  setWTSHooks({});
}

TEST(AskWindows, TheWindowInTheProcesssOwnSessionTheMessageBoxFromSessionZero) {
  struct row {
    uint32_t processSession;
    std::optional<Answer> window;  // what the window answers (none: it could not be made)
    bool wantWindow, wantBox;
    Answer want;
  };
  const row rows[] = {
      {2, Answer::Yes, true, false, Answer::Yes},
      {2, Answer::No, true, false, Answer::No},
      {2, Answer::Timeout, true, false, Answer::Timeout},
      {2, std::nullopt, true, true, Answer::Yes},  // no window: the message box instead
      {0, Answer::Yes, false, true, Answer::Yes},  // a service: the message box in the console session
  };
  for (const auto& r : rows) {
    bool asked = false, boxed = false;
    wtsHooks h;
    h.processSession = [&](uint32_t& s) {
      s = r.processSession;
      return true;
    };
    h.consoleSession = [] { return 7u; };
    h.send = [&](const wtsMessage&, int& answer) {
      boxed = true;
      answer = kIDYes;
      return true;
    };
    h.window = [&] {
      asked = true;
      return r.window;
    };
    setWTSHooks(h);
    EXPECT_EQ(askAtComputer("t", "x", std::chrono::seconds(60)), r.want);
    EXPECT_EQ(asked, r.wantWindow);
    EXPECT_EQ(boxed, r.wantBox);
  }
  setWTSHooks({});
}

// The real window (this process runs in an interactive session of Wine).
class AskWindow : public testing::Test {
 protected:
  void SetUp() override {
    wtsHooks h;
    h.processSession = [](uint32_t& s) {
      s = 1;
      return true;
    };
    h.send = [](const wtsMessage&, int&) { return false; };
    setWTSHooks(h);
  }
  void TearDown() override { setWTSHooks({}); }

  static HWND find() { return FindWindowW(L"KestrelvaneQuestion", L"Kestrelvane: someone wants to connect"); }
  std::future<Answer> ask(const base::Context& ctx) {
    rights::Perms p = rights::fullPerms();
    p.Approval = true;
    return std::async(std::launch::async, [ctx, p] {
      return askAtComputer("Kestrelvane: someone wants to connect",
                           "alice@example.org wants to see and control this computer with Kestrelvane.\n\nAllow this?"
                           "\n\n(No answer within a minute counts as No.)",
                           std::chrono::seconds(60), ctx, p);
    });
  }
  HWND shown() {
    HWND w = nullptr;
    testsupport::Eventually([&] { return (w = find()) != nullptr && IsWindowVisible(w); }, std::chrono::seconds(30));
    return w;
  }
  // The client area as a PNG under the build folder.
  static void save(HWND hwnd, const std::string& name) {
    const testsupport::Grab g = testsupport::GrabClient(hwnd);
    testsupport::WritePNG(testsupport::BuildPath("question/" + name) + ".png", g.width, g.height, g.px);
  }
};

TEST_F(AskWindow, KeysAnswerAndNoIsTheDefault) {
  struct step {
    const char* name;
    std::vector<WPARAM> keys;
    bool want;
  } steps[] = {{"Enter on the default", {VK_RETURN}, false}, {"Tab then Enter", {VK_TAB, VK_RETURN}, true},
               {"Y", {'Y'}, true}, {"Escape", {VK_ESCAPE}, false}};
  int n = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    base::Context ctx;
    auto answer = ask(ctx);
    std::shared_ptr<void> cancel(nullptr, [&ctx](void*) { ctx.Cancel(); });
    HWND w = shown();
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(GetWindowLongW(w, GWL_EXSTYLE) & WS_EX_TOPMOST);
    if (n++ == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      save(w, "wine-question");
    }
    for (WPARAM k : s.keys) PostMessageW(w, WM_KEYDOWN, k, 0);
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(answer.get() == Answer::Yes, s.want);
  }
}

TEST_F(AskWindow, CancellingWithdrawsIt) {
  base::Context ctx;
  auto answer = ask(ctx);
  HWND w = shown();
  ASSERT_NE(w, nullptr);
  ctx.Cancel();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(answer.get(), Answer::No);
  EXPECT_TRUE(testsupport::Eventually([] { return find() == nullptr; }));
}

TEST(AskWindows, MissingFunctionCountsAsNo) {
  // The real lookup: Wine's wtsapi32 may lack WTSSendMessageW or fail it; either way No.
  wtsHooks h;
  h.processSession = [](uint32_t& s) {
    s = 0;  // a service: the message box
    return true;
  };
  setWTSHooks(h);
  EXPECT_EQ(askAtComputer("t", "x", std::chrono::seconds(1)), Answer::No);
  setWTSHooks({});
}

}  // namespace
}  // namespace session
