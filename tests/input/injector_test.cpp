// The portable injector over a fake backend: the records it builds, its held state, its queue
// and its worker's handling of refused input.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/log.h"
#include "input/input.h"

namespace input {
namespace {

// What a fake backend saw, kept after the injector (and its backend) are gone.
struct fakeState {
  std::mutex mu;
  std::vector<event> sent;  // events the fake accepted
  int sendCalls = 0;
  int follows = 0;
  int metrics[4] = {0, 0, 0, 0};  // virtual x, y, width, height
  // Optional behaviours; the defaults accept every event and never switch.
  std::function<base::Status(int call)> send;
  std::function<base::Result<bool>(int call)> follow;
};

class fakeBackend : public Backend {
 public:
  explicit fakeBackend(std::shared_ptr<fakeState> s) : s_(std::move(s)) {}
  base::Result<bool> Follow() override {
    std::lock_guard l(s_->mu);
    int n = s_->follows++;
    return s_->follow ? s_->follow(n) : false;
  }
  base::Status Send(const event& ev) override {
    std::function<base::Status(int)> fn;
    int n;
    {
      std::lock_guard l(s_->mu);
      fn = s_->send;
      n = s_->sendCalls++;
    }
    base::Status st = fn ? fn(n) : base::Status{};
    if (st) {
      std::lock_guard l(s_->mu);
      s_->sent.push_back(ev);
    }
    return st;
  }
  int Metric(int index) override {
    std::lock_guard l(s_->mu);
    return s_->metrics[index - kVirtualX];
  }
  std::string BlockedWarning(const base::Error& cause) override { return "blocked: " + cause.Message(); }

 private:
  std::shared_ptr<fakeState> s_;
};

// Runs ops on an injector over a fake with the given virtual screen; returns what was sent
// once the injector has been destroyed (its worker drained the queue).
std::vector<event> RunOps(const std::function<void(Injector&)>& ops, std::array<int, 4> virt = {0, 0, 3200, 1080}) {
  auto s = std::make_shared<fakeState>();
  std::copy(virt.begin(), virt.end(), s->metrics);
  {
    auto inj = Injector::New(std::make_unique<fakeBackend>(s));
    ops(*inj);
  }
  return s->sent;
}

struct keyRec {
  uint16_t vk, scan;
  uint32_t flags;
  bool operator==(const keyRec&) const = default;
};
struct mouseRec {
  int32_t dx, dy;
  uint32_t data, flags;
  bool operator==(const mouseRec&) const = default;
};

std::vector<keyRec> Keys(const std::vector<event>& evs) {
  std::vector<keyRec> out;
  for (const auto& e : evs) {
    EXPECT_EQ(e.type, kInputKeyboard);
    EXPECT_EQ(e.ki.time, 0u);
    EXPECT_EQ(e.ki.dwExtraInfo, 0u);
    out.push_back({e.ki.wVk, e.ki.wScan, e.ki.dwFlags});
  }
  return out;
}

std::vector<mouseRec> Mice(const std::vector<event>& evs) {
  std::vector<mouseRec> out;
  for (const auto& e : evs) {
    EXPECT_EQ(e.type, kInputMouse);
    EXPECT_EQ(e.mi.time, 0u);
    EXPECT_EQ(e.mi.dwExtraInfo, 0u);
    out.push_back({e.mi.dx, e.mi.dy, e.mi.mouseData, e.mi.dwFlags});
  }
  return out;
}

std::ostream& operator<<(std::ostream& o, const keyRec& k) {
  return o << "{vk " << k.vk << ", scan " << k.scan << ", flags " << k.flags << "}";
}
std::ostream& operator<<(std::ostream& o, const mouseRec& m) {
  return o << "{" << m.dx << ", " << m.dy << ", data " << static_cast<int32_t>(m.data) << ", flags " << m.flags << "}";
}

constexpr uint32_t kMoveFlags = 0xC001;

// Captures log lines.
struct logCapture : base::LogOutput {
  std::mutex mu;
  std::vector<std::string> lines;
  void Write(std::string_view b) override {
    std::lock_guard l(mu);
    lines.emplace_back(b);
  }
};

// Holds the worker inside the backend's Send until opened.
struct gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false, entered = false;

  base::Status Pass() {
    std::unique_lock l(mu);
    entered = true;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
    return {};
  }
  void AwaitEntered() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return entered; });
  }
  void Open() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
};


TEST(InjectorTest, MoveMapsTheDisplayOntoTheVirtualScreen) {
  struct tc {
    const char* name;
    std::array<int, 4> target, virt;
    double nx, ny;
    int32_t dx, dy;
  };
  const tc cases[] = {
      // The right-hand display of two, its bottom-right corner.
      {"corner", {1920, 0, 1280, 1024}, {0, 0, 3200, 1080}, 1, 1, 65535, 62134},
      {"origin", {1920, 0, 1280, 1024}, {0, 0, 3200, 1080}, 0, 0, 39333, 0},
      {"clamped", {1920, 0, 1280, 1024}, {0, 0, 3200, 1080}, -0.5, 7, 39333, 62134},
      {"not a number", {1920, 0, 1280, 1024}, {0, 0, 3200, 1080}, std::nan(""), 1, 39333, 62134},
      {"left of the primary", {-1280, 0, 1280, 1024}, {-1280, 0, 3200, 1080}, 0, 0, 0, 0},
      // Halves round away from zero, on both sides of the virtual origin.
      {"half", {0, 0, 3, 3}, {0, 0, 3, 3}, 0.5, 0.5, 32768, 32768},
      {"negative half", {0, 0, 3, 3}, {2, 2, 3, 3}, 0.5, 0.5, -32768, -32768},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = RunOps(
        [&](Injector& inj) {
          inj.SetTarget(c.target[0], c.target[1], c.target[2], c.target[3]);
          inj.Move(c.nx, c.ny);
        },
        c.virt);
    EXPECT_EQ(Mice(got), (std::vector<mouseRec>{{c.dx, c.dy, 0, kMoveFlags}}));
  }
}

TEST(InjectorTest, MoveWithoutAUsableRectangleOnlyStoresThePosition) {
  struct tc {
    const char* name;
    std::array<int, 4> target, virt;
  };
  const tc cases[] = {
      {"no target yet", {0, 0, 0, 0}, {0, 0, 1920, 1080}},
      {"display one pixel wide", {0, 0, 1, 1080}, {0, 0, 1920, 1080}},
      {"virtual screen one pixel high", {0, 0, 1920, 1080}, {0, 0, 1920, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::pair<double, double> pos;
    auto got = RunOps(
        [&](Injector& inj) {
          if (c.target[2]) inj.SetTarget(c.target[0], c.target[1], c.target[2], c.target[3]);
          inj.Move(0.25, 1.5);
          pos = inj.Pos();
        },
        c.virt);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(pos, std::make_pair(0.25, 1.0));
  }
}

TEST(InjectorTest, KeyRecords) {
  struct tc {
    const char* code;
    std::vector<keyRec> want;  // press, then release
  };
  const tc cases[] = {
      {"KeyA", {{0, 0x1E, 0x0008}, {0, 0x1E, 0x000A}}},
      {"Escape", {{0, 0x01, 0x0008}, {0, 0x01, 0x000A}}},
      {"F12", {{0, 0x58, 0x0008}, {0, 0x58, 0x000A}}},
      {"ArrowUp", {{0, 0x48, 0x0009}, {0, 0x48, 0x000B}}},
      {"ContextMenu", {{0, 0x5D, 0x0009}, {0, 0x5D, 0x000B}}},
      {"NumLock", {{0x90, 0, 0x0001}, {0x90, 0, 0x0003}}},
      {"Pause", {{0x13, 0, 0x0000}, {0x13, 0, 0x0002}}},
      {"OSLeft", {}},
      {"F13", {}},
      {"AudioVolumeUp", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto got = RunOps([&](Injector& inj) {
      inj.Key(c.code, true);
      inj.Key(c.code, false);
    });
    EXPECT_EQ(Keys(got), c.want);
  }
}

TEST(InjectorTest, KeyMapHasOneEntryPerKey) {
  auto m = KeyMap();
  EXPECT_EQ(m.size(), 105u);
  std::set<std::string_view> names;
  std::set<std::tuple<uint16_t, uint16_t, bool>> keys;
  for (const auto& e : m) {
    EXPECT_TRUE(names.insert(e.name).second) << "duplicate name " << e.name;
    EXPECT_TRUE(keys.insert({e.k.scan, e.k.vk, e.k.extended}).second) << "duplicate key of " << e.name;
    EXPECT_EQ(LookupKey(e.name), &e.k) << e.name;
  }
}

TEST(InjectorTest, ButtonRecords) {
  struct tc {
    int b;
    std::vector<mouseRec> want;
  };
  const tc cases[] = {
      {0, {{0, 0, 0, 0x0002}, {0, 0, 0, 0x0004}}},
      {1, {{0, 0, 0, 0x0020}, {0, 0, 0, 0x0040}}},
      {2, {{0, 0, 0, 0x0008}, {0, 0, 0, 0x0010}}},
      {3, {{0, 0, 1, 0x0080}, {0, 0, 1, 0x0100}}},
      {4, {{0, 0, 2, 0x0080}, {0, 0, 2, 0x0100}}},
      {5, {}},
      {-1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.b);
    auto got = RunOps([&](Injector& inj) {
      inj.Button(c.b, true);
      inj.Button(c.b, false);
    });
    EXPECT_EQ(Mice(got), c.want);
  }
}

TEST(InjectorTest, WheelIsClampedToWhatAPersonCanProduce) {
  auto got = RunOps([](Injector& inj) { inj.Wheel(-2147483647 - 1, 2147483647); });
  EXPECT_EQ(Mice(got), (std::vector<mouseRec>{{0, 0, static_cast<uint32_t>(Injector::kMaxWheel), 0x0800},
                                              {0, 0, static_cast<uint32_t>(-Injector::kMaxWheel), 0x1000}}));
}

TEST(InjectorTest, WheelSendsVerticalBeforeHorizontalAndNothingForZero) {
  auto got = RunOps([](Injector& inj) {
    inj.Wheel(0, 0);
    inj.Wheel(120, -240);
    inj.Wheel(-60, 0);
  });
  EXPECT_EQ(Mice(got), (std::vector<mouseRec>{{0, 0, static_cast<uint32_t>(-240), 0x0800},
                                              {0, 0, 120, 0x1000},
                                              {0, 0, static_cast<uint32_t>(-60), 0x1000}}));
}

TEST(InjectorTest, TextSendsUTF16UnitsAndHoldsNothing) {
  auto got = RunOps([](Injector& inj) {
    inj.Text("a\xE2\x82\xAC\xF0\x9F\x98\x80");  // "a€😀"
    inj.ReleaseAll();
  });
  EXPECT_EQ(Keys(got), (std::vector<keyRec>{{0, u'a', 0x4},
                                            {0, u'a', 0x6},
                                            {0, 0x20AC, 0x4},
                                            {0, 0x20AC, 0x6},
                                            {0, 0xD83D, 0x4},
                                            {0, 0xD83D, 0x6},
                                            {0, 0xDE00, 0x4},
                                            {0, 0xDE00, 0x6}}));
}

TEST(InjectorTest, TextThatDoesNotFitIsCutAtACharacterAndLoggedOnce) {
  auto capture = std::make_shared<logCapture>();
  base::SetLogOutputs({capture});
  auto s = std::make_shared<fakeState>();
  gate g;
  s->send = [&](int) { return g.Pass(); };
  {
    auto inj = Injector::New(std::make_unique<fakeBackend>(s));
    inj->Wheel(0, 120);
    g.AwaitEntered();
    // Room for presses: kQueueSize - kReleaseRoom events, two per UTF-16 unit. "a" then emoji
    // (two units each) so that the cut falls between the halves of one.
    const size_t room = Injector::kQueueSize - Injector::kReleaseRoom;
    std::string text = "a";
    for (size_t i = 0; i < room; ++i) text += "\xF0\x9F\x98\x80";
    inj->Text(text);
    inj->Text("\xF0\x9F\x98\x80\xF0\x9F\x98\x80");  // no whole character fits any more; logged once for both
    g.Open();
  }
  base::SetLogOutputs({base::StderrOutput()});
  // One "a" and whole emoji only: an even number of surrogate units after the "a".
  const size_t units = (s->sent.size() - 1) / 2;
  EXPECT_EQ((units - 1) % 2, 0u);
  EXPECT_EQ(s->sent.back().ki.wScan, 0xDE00);  // the low half of the last emoji
  ASSERT_EQ(capture->lines.size(), 1u);
  EXPECT_NE(capture->lines[0].find("input: typed text cut after"), std::string::npos) << capture->lines[0];
}

TEST(InjectorTest, ReleaseAllReleasesWhatIsHeldOnce) {
  auto got = RunOps([](Injector& inj) {
    inj.Key("KeyA", true);
    inj.Key("ShiftLeft", true);
    inj.Key("ShiftLeft", false);
    inj.Key("ArrowLeft", true);
    inj.Button(0, true);
    inj.Button(3, true);
    inj.ReleaseAll();
    inj.ReleaseAll();  // nothing is held any more
  });
  ASSERT_EQ(got.size(), 6u + 4u);
  std::vector<event> releases(got.begin() + 6, got.end());
  std::set<std::tuple<uint32_t, uint16_t, uint32_t>> keys;  // type, scan, flags
  std::set<std::pair<uint32_t, uint32_t>> buttons;         // flags, data
  for (const auto& e : releases) {
    if (e.type == kInputKeyboard) {
      keys.insert({e.type, e.ki.wScan, e.ki.dwFlags});
    } else {
      buttons.insert({e.mi.dwFlags, e.mi.mouseData});
    }
  }
  EXPECT_EQ(keys, (std::set<std::tuple<uint32_t, uint16_t, uint32_t>>{{kInputKeyboard, 0x1E, 0x000A},
                                                                      {kInputKeyboard, 0x4B, 0x000B}}));
  EXPECT_EQ(buttons, (std::set<std::pair<uint32_t, uint32_t>>{{0x0004, 0}, {0x0100, 1}}));
  // Keys first, then buttons.
  EXPECT_EQ(releases[0].type, kInputKeyboard);
  EXPECT_EQ(releases[1].type, kInputKeyboard);
}

// A viewer lets go only of what its own injector pressed: releases of keys and buttons held by
// someone else (or by no one) send nothing, and a release is sent once.
TEST(InjectorTest, ReleasesOnlyWhatItPressed) {
  auto got = RunOps([](Injector& inj) {
    inj.Key("ShiftLeft", false);
    inj.Button(0, false);
    inj.Button(3, false);
    inj.Key("KeyA", true);
    inj.Key("KeyA", false);
    inj.Key("KeyA", false);
    inj.Button(2, true);
    inj.Button(2, false);
    inj.Button(2, false);
  });
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(Keys({got[0], got[1]}), (std::vector<keyRec>{{0, 0x1E, 0x0008}, {0, 0x1E, 0x000A}}));
  EXPECT_EQ(Mice({got[2], got[3]}), (std::vector<mouseRec>{{0, 0, 0, 0x0008}, {0, 0, 0, 0x0010}}));
}

TEST(InjectorTest, CloseReleasesThenIgnoresEverything) {
  auto got = RunOps([](Injector& inj) {
    inj.Key("KeyA", true);
    inj.Button(2, true);
    inj.Close();
    inj.Key("KeyB", true);
    inj.Button(0, true);
    inj.SetTarget(0, 0, 100, 100);
    inj.Move(0.5, 0.5);
    inj.Wheel(0, 120);
    inj.Text("x");
    inj.ReleaseAll();
    inj.Close();
  });
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(Keys({got[2]}), (std::vector<keyRec>{{0, 0x1E, 0x000A}}));
  EXPECT_EQ(Mice({got[3]}), (std::vector<mouseRec>{{0, 0, 0, 0x0010}}));
}


TEST(InjectorTest, FullQueueDropsWithoutBlocking) {
  auto s = std::make_shared<fakeState>();
  gate g;
  s->send = [&](int) { return g.Pass(); };
  {
    auto inj = Injector::New(std::make_unique<fakeBackend>(s));
    inj->Key("KeyA", true);
    g.AwaitEntered();  // the worker holds that event
    // The worker is stuck in the system: the queue fills and the rest is dropped, without
    // the sender waiting. The release at the end still finds room.
    for (int i = 0; i < 3000; ++i) inj->Wheel(0, 120);
    inj->Close();
    g.Open();
  }
  ASSERT_EQ(s->sent.size(), 1 + (Injector::kQueueSize - Injector::kReleaseRoom) + 1);
  EXPECT_EQ(Keys({s->sent.back()}), (std::vector<keyRec>{{0, 0x1E, 0x000A}}));
}

TEST(InjectorTest, ReleasesGetThroughAQueueFullOfPresses) {
  auto s = std::make_shared<fakeState>();
  gate g;
  s->send = [&](int) { return g.Pass(); };
  auto inj = Injector::New(std::make_unique<fakeBackend>(s));
  inj->Key("ControlLeft", true);
  g.AwaitEntered();
  inj->Button(0, true);
  for (size_t i = 1; i < Injector::kQueueSize; ++i) inj->Wheel(0, 120);
  inj->Key("ShiftLeft", true);     // dropped: no room left for presses
  inj->Key("ControlLeft", false);  // releases still fit
  inj->Button(0, false);
  g.Open();
  inj.reset();
  const size_t presses = Injector::kQueueSize - Injector::kReleaseRoom;
  // ...and Close releases the Shift whose press was dropped, as it counts as held.
  ASSERT_EQ(s->sent.size(), 1 + presses + 3);
  EXPECT_EQ(Keys({s->sent[presses + 3]}), (std::vector<keyRec>{{0, 0x2A, 0x000A}}));
  EXPECT_EQ(Keys({s->sent[presses + 1]}), (std::vector<keyRec>{{0, 0x1D, 0x000A}}));
  EXPECT_EQ(Mice({s->sent[presses + 2]}), (std::vector<mouseRec>{{0, 0, 0, 0x0004}}));
}


TEST(InjectorTest, RefusedInputIsRetriedOnceAfterADesktopSwitchAndWarnedOnce) {
  auto capture = std::make_shared<logCapture>();
  base::SetLogOutputs({capture});

  // Refused once, then the worker finds a new desktop and the retry goes through.
  auto s = std::make_shared<fakeState>();
  s->send = [](int call) { return call == 0 ? base::Status(base::Fail("access denied")) : base::Status{}; };
  // The desktop changed once the first event was refused (the fake calls this under its lock).
  s->follow = [st = s.get()](int) { return st->sendCalls == 1; };
  {
    auto inj = Injector::New(std::make_unique<fakeBackend>(s));
    inj->Key("KeyA", true);
    inj->Key("KeyA", false);
  }
  EXPECT_EQ(s->sendCalls, 3);
  EXPECT_EQ(Keys(s->sent), (std::vector<keyRec>{{0, 0x1E, 0x8}, {0, 0x1E, 0xA}}));
  EXPECT_TRUE(capture->lines.empty());

  // Always refused and the desktop stays: no retry, one warning for all.
  auto r = std::make_shared<fakeState>();
  r->send = [](int) { return base::Status(base::Fail("access denied")); };
  {
    auto inj = Injector::New(std::make_unique<fakeBackend>(r));
    for (int i = 0; i < 3; ++i) inj->Wheel(0, 120);
  }
  base::SetLogOutputs({base::StderrOutput()});
  EXPECT_EQ(r->sendCalls, 3);
  EXPECT_GE(r->follows, 1 + 3);  // the start, then one look per refusal
  ASSERT_EQ(capture->lines.size(), 1u);
  EXPECT_NE(capture->lines[0].find("blocked: access denied"), std::string::npos) << capture->lines[0];
}

TEST(InjectorTest, OperationsFromManyThreads) {
  std::vector<event> got = RunOps([](Injector& inj) {
    inj.SetTarget(0, 0, 1920, 1080);
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t) {
      ts.emplace_back([&inj, t] {
        static constexpr const char* kKeys[] = {"KeyA", "KeyB", "KeyC", "KeyD"};
        for (int i = 0; i < 50; ++i) {
          inj.Move(i / 50.0, t / 4.0);
          inj.Key(kKeys[t], i % 2 == 0);
          inj.Pos();
        }
      });
    }
    for (auto& t : ts) t.join();
  });
  EXPECT_EQ(got.size(), 4u * 50u * 2u);
}

}  // namespace
}  // namespace input
