// The portable injector over a fake backend: the records it builds, its held state, its queue
// and its worker's handling of refused input.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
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

// An event in a few words: "move 65535,62134", "left down", "wheel -240", "hwheel 120",
// "key 1E down", "key 48 ext up", "vk 90 ext down", "unit 20AC up".
std::string Describe(const event& e) {
  static constexpr const char* kButtons[] = {"left", "middle", "right", "back", "forward"};
  const char* updown = e.down ? "down" : "up";
  switch (e.type) {
    case eventType::move: return base::Format("move %d,%d", e.x, e.y);
    case eventType::button: return base::Format("%s %s", kButtons[static_cast<int>(e.button)], updown);
    case eventType::wheel: return base::Format("%s %d", e.horizontal ? "hwheel" : "wheel", e.units);
    case eventType::key:
      if (e.k.vk != 0) return base::Format("vk %02X%s %s", e.k.vk, e.k.extended ? " ext" : "", updown);
      return base::Format("key %02X%s %s", e.k.scan, e.k.extended ? " ext" : "", updown);
    case eventType::unicode: return base::Format("unit %04X %s", static_cast<unsigned>(e.unit), updown);
  }
  return "?";
}

std::vector<std::string> Describe(const std::vector<event>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) out.push_back(Describe(e));
  return out;
}

using Strings = std::vector<std::string>;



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
    EXPECT_EQ(Describe(got), Strings{base::Format("move %d,%d", c.dx, c.dy)});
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
    Strings want;  // press, then release
  };
  const tc cases[] = {
      {"KeyA", {"key 1E down", "key 1E up"}},
      {"Escape", {"key 01 down", "key 01 up"}},
      {"F12", {"key 58 down", "key 58 up"}},
      {"ArrowUp", {"key 48 ext down", "key 48 ext up"}},
      {"ContextMenu", {"key 5D ext down", "key 5D ext up"}},
      {"NumLock", {"vk 90 ext down", "vk 90 ext up"}},
      {"Pause", {"vk 13 down", "vk 13 up"}},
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
    EXPECT_EQ(Describe(got), c.want);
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
    Strings want;
  };
  const tc cases[] = {
      {0, {"left down", "left up"}},   {1, {"middle down", "middle up"}},
      {2, {"right down", "right up"}}, {3, {"back down", "back up"}},
      {4, {"forward down", "forward up"}}, {5, {}},
      {-1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.b);
    auto got = RunOps([&](Injector& inj) {
      inj.Button(c.b, true);
      inj.Button(c.b, false);
    });
    EXPECT_EQ(Describe(got), c.want);
  }
}

TEST(InjectorTest, WheelIsClampedToWhatAPersonCanProduce) {
  auto got = RunOps([](Injector& inj) { inj.Wheel(-2147483647 - 1, 2147483647); });
  EXPECT_EQ(Describe(got), (Strings{base::Format("wheel %d", Injector::kMaxWheel),
                                    base::Format("hwheel %d", -Injector::kMaxWheel)}));
}

TEST(InjectorTest, WheelSendsVerticalBeforeHorizontalAndNothingForZero) {
  auto got = RunOps([](Injector& inj) {
    inj.Wheel(0, 0);
    inj.Wheel(120, -240);
    inj.Wheel(-60, 0);
  });
  EXPECT_EQ(Describe(got), (Strings{"wheel -240", "hwheel 120", "hwheel -60"}));
}

TEST(InjectorTest, TextSendsUTF16UnitsAndHoldsNothing) {
  auto got = RunOps([](Injector& inj) {
    inj.Text("a\xE2\x82\xAC\xF0\x9F\x98\x80");  // "a€😀"
    inj.ReleaseAll();
  });
  EXPECT_EQ(Describe(got), (Strings{"unit 0061 down", "unit 0061 up", "unit 20AC down", "unit 20AC up",
                                    "unit D83D down", "unit D83D up", "unit DE00 down", "unit DE00 up"}));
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
  EXPECT_EQ(Describe(s->sent.back()), "unit DE00 up");  // the low half of the last emoji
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
  Strings releases = Describe(std::vector<event>(got.begin() + 6, got.end()));
  // Keys first, then buttons; each group in no particular order.
  std::sort(releases.begin(), releases.begin() + 2);
  std::sort(releases.begin() + 2, releases.end());
  EXPECT_EQ(releases, (Strings{"key 1E up", "key 4B ext up", "back up", "left up"}));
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
  EXPECT_EQ(Describe(got), (Strings{"key 1E down", "key 1E up", "right down", "right up"}));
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
  EXPECT_EQ(Describe(got), (Strings{"key 1E down", "right down", "key 1E up", "right up"}));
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
  EXPECT_EQ(Describe(s->sent.back()), "key 1E up");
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
  EXPECT_EQ(Describe(s->sent[presses + 3]), "key 2A up");
  EXPECT_EQ(Describe(s->sent[presses + 1]), "key 1D up");
  EXPECT_EQ(Describe(s->sent[presses + 2]), "left up");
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
  EXPECT_EQ(Describe(s->sent), (Strings{"key 1E down", "key 1E up"}));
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
