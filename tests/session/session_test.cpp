#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "fake_windows.h"
#include "session_fakes.h"

namespace session {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5000ms) {
  return testsupport::Eventually(pred, limit);
}

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    logs = std::make_shared<testsupport::LogLines>();
    base::SetLogOutputs({logs});
    screen->clock = clock;
  }
  void TearDown() override {
    if (s) s->Close();
    base::SetLogOutputs({base::StderrOutput()});
  }

  sessionDeps deps() {
    sessionDeps d;
    d.newPeer = [this](const rtc::Config&) -> base::Result<std::shared_ptr<rtc::PeerConnection>> { return peer; };
    d.newInjector = [this]() -> base::Result<std::unique_ptr<input::Injector>> {
      return input::Injector::New(std::make_unique<fakes::Backend>(inputLog));
    };
    d.listDisplays = [this]() -> base::Result<std::vector<capture::Display>> {
      return std::vector<capture::Display>{{"screen-0", 0, 0, screen->w, screen->h, true},
                                           {"screen-1", screen->w, 0, 800, 600, false}};
    };
    d.openCapture = [this](const std::string& name) -> base::Result<std::unique_ptr<capture::Capturer>> {
      ++screen->opens;
      {
        std::lock_guard lock(mu);
        opened.push_back(name);
      }
      return std::unique_ptr<capture::Capturer>(new fakes::Capturer(screen, name.empty() ? "screen-0" : name));
    };
    d.newEncoder = [this](const encode::Settings& s) -> base::Result<std::unique_ptr<encode::Encoder>> {
      std::lock_guard lock(encLog->mu);
      encLog->made.push_back({s.width, s.height, s.fps, s.bitrate, s.quality, s.hardware});
      return std::unique_ptr<encode::Encoder>(new fakes::Encoder(encLog, s.width, s.height, s.hardware && encLog->hardwareWorks));
    };
    d.followDesktop = [] { return base::Result<bool>(false); };
    d.desktopName = [this] {
      std::lock_guard lock(mu);
      return desktopName;
    };
    d.clipboard = [this]() -> clipboard::Clipboard& { return clip; };
    d.requestSAS = [] { return base::Status(base::Fail("Ctrl+Alt+Del needs the installed Kestrelvane service")); };
    d.sasAvailable = [] { return false; };
    d.now = [this] { return clock->now(); };
    d.encoderKind = kind;
    return d;
  }

  std::shared_ptr<session> make(rights::Perms perms = rights::fullPerms(), bool trickle = false, int fps = 30) {
    sessionOpts o;
    o.perms = perms;
    o.OnLive = [this] { ++live; };
    o.OnClosed = [this] { ++closed; };
    if (trickle) o.OnCandidate = [this](const base::Json& c) { candidates.push_back(c); };
    auto r = session::newSession(7, config{fps, 8000000}, o, deps());
    EXPECT_TRUE(r);
    s = *r;
    return s;
  }

  void connect() {
    ASSERT_TRUE(s->accept({"offer", "v=0"}));
    peer->onState(rtc::State::Connected);
  }

  std::shared_ptr<fakes::Peer> peer = std::make_shared<fakes::Peer>();
  std::shared_ptr<fakes::InputLog> inputLog = std::make_shared<fakes::InputLog>();
  std::shared_ptr<fakes::Clock> clock = std::make_shared<fakes::Clock>();
  std::shared_ptr<fakes::Screen> screen = std::make_shared<fakes::Screen>();
  std::shared_ptr<fakes::EncoderLog> encLog = std::make_shared<fakes::EncoderLog>();
  std::shared_ptr<testsupport::LogLines> logs;
  fakes::Clipboard clip;
  std::mutex mu;
  std::string desktopName = "Default";
  std::vector<std::string> opened;
  std::vector<base::Json> candidates;
  std::atomic<int> live{0}, closed{0};
  std::shared_ptr<session> s;
  // What the sessions of this test have found out about encoders.
  std::shared_ptr<std::atomic<encoderKindValue>> kind =
      std::make_shared<std::atomic<encoderKindValue>>(encoderKindValue::unknown);
};

TEST_F(Session, AcceptErrorsAndGathering) {
  make();
  auto r = s->accept({"answer", "v=0"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "expected an SDP offer, got \"answer\"");

  peer->remoteResult = base::Fail("bad sdp");
  EXPECT_EQ(s->accept({"offer", "v=0"}).error().Message(), "set offer: bad sdp");
  peer->remoteResult = {};

  peer->gatheringTimesOut = true;
  EXPECT_EQ(s->accept({"offer", "v=0"}).error().Message(), "ICE gathering timed out");
  peer->gatheringTimesOut = false;
  auto ok = s->accept({"offer", "v=0"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->type, "answer");
  EXPECT_EQ(ok->sdp, "v=0 answer with candidates");
}

TEST_F(Session, TrickleDoesNotWaitAndCandidatesFlowBothWays) {
  make(rights::fullPerms(), /*trickle=*/true);
  ASSERT_TRUE(s->accept({"offer", "v=0"}));
  EXPECT_EQ(peer->waits, 0);
  peer->onCandidate({"candidate:1 1 udp 1 127.0.0.1 5000 typ host", "0", 0, "abcd"});
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0]["sdpMid"], "0");
  EXPECT_EQ(candidates[0]["usernameFragment"], "abcd");
  s->addCandidate(base::Json{{"candidate", "candidate:2 1 udp 1 127.0.0.1 6000 typ host"}, {"sdpMid", "0"}});
  s->addCandidate(base::Json{{"nonsense", 1}});
  ASSERT_EQ(peer->remote.size(), 1u);
  EXPECT_EQ(peer->remote[0].sdpMid, "0");
}

TEST_F(Session, CloseActsOnceAndMediaLoopStartsOnce) {
  make();
  connect();
  peer->onState(rtc::State::Disconnected);
  peer->onState(rtc::State::Connected);
  ASSERT_TRUE(eventually([&] { return live == 1; }));
  std::thread other([&] { s->Close(); });
  s->Close();
  other.join();
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(live, 1);
  EXPECT_EQ(logs->CountLine("session 7: ended"), 1);
  EXPECT_TRUE(peer->closed);
}

// Ended by the hub or the LAN mode with a reason: the viewer reads it on the control channel
// as the last message before the session closes; once closed, nothing more is sent.
TEST_F(Session, EndTellsTheViewerWhyThenCloses) {
  make();
  auto ctl = peer->Open("input");
  ctl->Open();
  connect();
  ASSERT_TRUE(eventually([&] { return !ctl->Messages("info").empty(); }));
  s->End("local");
  EXPECT_EQ(closed, 1);
  EXPECT_TRUE(peer->closed);
  auto all = ctl->Messages();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), (base::Json{{"t", "end"}, {"reason", "local"}}));
  s->End("replaced");
  EXPECT_EQ(ctl->Messages("end").size(), 1u);
  EXPECT_EQ(closed, 1);
}

// The picture's capture, encoder and first key frame are made while the connection is made;
// the key frame goes out the moment it is up, and nothing before. A session that never
// connects ends with what it made.
TEST_F(Session, FirstPictureIsReadyBeforeTheConnectionAndSentOnlyOnceItIsUp) {
  make();
  ASSERT_TRUE(s->accept({"offer", "v=0"}));
  auto encoded = [&] {
    std::lock_guard lock(encLog->mu);
    return encLog->stamps.size();
  };
  auto sent = [&] {
    std::lock_guard lock(peer->track->mu);
    return peer->track->samples.size();
  };
  ASSERT_TRUE(eventually([&] { return encoded() == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(encoded(), 1u);  // one picture, held
  EXPECT_EQ(sent(), 0u);
  EXPECT_EQ(live, 0);
  {
    std::lock_guard lock(encLog->mu);
    EXPECT_TRUE(encLog->keys[0]);
  }
  peer->onState(rtc::State::Connected);
  ASSERT_TRUE(eventually([&] { return sent() >= 1; }));
  EXPECT_EQ(live, 1);
  size_t firstBytes = 0;
  {
    std::lock_guard lock(peer->track->mu);
    firstBytes = peer->track->samples[0].size();
  }
  EXPECT_EQ(logs->CountLine("session 7: first picture sent (key frame, " + std::to_string(firstBytes) + " bytes)"), 1);
  {
    std::lock_guard lock(encLog->mu);
    EXPECT_EQ(encLog->made.size(), 1u);
  }
  s->Close();

  // Closed while connecting: the held picture is never sent and the loop ends.
  // (The first session may have encoded more pictures once it was live; the screen has a new
  // picture for the next.)
  const size_t before = encoded();
  screen->changes = 1;
  peer = std::make_shared<fakes::Peer>();
  make();
  ASSERT_TRUE(s->accept({"offer", "v=0"}));
  ASSERT_TRUE(eventually([&] { return encoded() == before + 1; }));
  s->Close();
  EXPECT_EQ(sent(), 0u);
  EXPECT_EQ(live, 1);
  EXPECT_EQ(closed, 2);
}

TEST_F(Session, FailedStateClosesTheSession) {
  make();
  connect();
  peer->onState(rtc::State::Failed);
  EXPECT_TRUE(eventually([&] { return closed == 1; }));
  EXPECT_EQ(logs->CountLine("session 7: failed"), 1);
}

TEST_F(Session, DataChannelsByLabel) {
  rights::Perms view;
  view.Control = true;
  make(view);
  auto files = peer->Open("files");
  files->Open();
  EXPECT_TRUE(files->closed);  // no file rights: closed once open
  auto other = peer->Open("chat");
  other->Open();
  EXPECT_FALSE(other->closed);

  auto ctl = peer->Open("input");
  ctl->Open();
  ASSERT_TRUE(eventually([&] { return ctl->Messages("info").size() == 1; }));
  auto info = ctl->Messages("info");
  EXPECT_EQ(info[0]["version"], "1.0.2");
  EXPECT_EQ(info[0]["display"], "screen-0");
  EXPECT_EQ(info[0]["displays"].size(), 2u);
  EXPECT_EQ(info[0]["cad"], false);
  EXPECT_EQ(info[0]["files"], false);
  EXPECT_EQ(info[0]["fileOps"], base::Json::array());
  EXPECT_EQ(info[0]["perms"]["control"], true);

  // Closing the channel releases a held key.
  ctl->onText(R"({"t":"k","c":"KeyA","d":true})");
  ASSERT_TRUE(eventually([&] { return inputLog->size() == 1; }));
  ctl->onClose();
  ASSERT_TRUE(eventually([&] { return inputLog->size() == 2; }));
  EXPECT_FALSE(inputLog->all()[1].down);
}

// "info" says which file operations the viewer may use: browsing goes with taking files.
TEST_F(Session, InfoNamesTheFileOperations) {
  const struct {
    bool up, down;
    base::Json ops;
  } cases[] = {
      {true, true, {"list", "get", "put"}},
      {true, false, {"put"}},
      {false, true, {"list", "get"}},
  };
  for (const auto& c : cases) {
    peer = std::make_shared<fakes::Peer>();
    rights::Perms p = rights::fullPerms();
    p.Upload = c.up;
    p.Download = c.down;
    make(p);
    auto ctl = peer->Open("input");
    ctl->Open();
    ASSERT_TRUE(eventually([&] { return ctl->Messages("info").size() == 1; }));
    EXPECT_EQ(ctl->Messages("info")[0]["fileOps"], c.ops) << c.up << c.down;
    EXPECT_EQ(ctl->Messages("info")[0]["files"], true);
    s->Close();
  }
}

// Which viewer messages reach the injector. A viewer without control injects nothing at all,
// releases included; on a secure desktop and under the application mask releases still pass,
// and the injector lets go only of what this session pressed.
TEST_F(Session, PermissionMatrix) {
  struct Case {
    const char* name;
    bool control;
    bool blocked;
    bool apps;  // limited to applications (no mask exists for them yet)
    bool held;  // the left button was pressed before the screen turned secure
    const char* msg;
    bool passes;
  } cases[] = {
      {"view-only move", false, false, false, false, R"({"t":"m","x":0.5,"y":0.5})", false},
      {"view-only key down", false, false, false, false, R"({"t":"k","c":"KeyA","d":true})", false},
      {"view-only key up", false, false, false, false, R"({"t":"k","c":"KeyA","d":false})", false},
      {"view-only button up", false, false, false, false, R"({"t":"b","b":0,"d":false})", false},
      {"view-only release all", false, false, false, false, R"({"t":"r"})", false},
      {"view-only wheel", false, false, false, false, R"({"t":"w","dx":0,"dy":120})", false},
      {"view-only text", false, false, false, false, R"({"t":"x","s":"hi"})", false},
      {"control move", true, false, false, false, R"({"t":"m","x":0.5,"y":0.5})", true},
      {"control text", true, false, false, false, R"({"t":"x","s":"hi"})", true},
      {"control key up never pressed", true, false, false, false, R"({"t":"k","c":"KeyA","d":false})", false},
      {"blocked move", true, true, false, false, R"({"t":"m","x":0.5,"y":0.5})", false},
      {"blocked button down", true, true, false, false, R"({"t":"b","b":0,"d":true})", false},
      {"blocked button up, held", true, true, false, true, R"({"t":"b","b":0,"d":false})", true},
      {"blocked button up, not held", true, true, false, false, R"({"t":"b","b":0,"d":false})", false},
      {"apps-limited move", true, false, true, false, R"({"t":"m","x":0.5,"y":0.5})", false},
      {"apps-limited key down", true, false, true, false, R"({"t":"k","c":"KeyA","d":true})", false},
      {"apps-limited key up", true, false, true, false, R"({"t":"k","c":"KeyA","d":false})", false},
      {"wrong member type", true, false, false, false, R"({"t":"m","x":"0.5","y":0.5})", false},
      {"not JSON", true, false, false, false, R"({"t":"m",)", false},
      {"text too long", true, false, false, false, nullptr, false},
  };
  for (const auto& c : cases) {
    peer = std::make_shared<fakes::Peer>();
    inputLog = std::make_shared<fakes::InputLog>();
    rights::Perms p = rights::fullPerms();
    p.Control = c.control;
    p.System = false;
    if (c.apps) p.Apps = {"notepad.exe"};
    make(p);
    {
      std::lock_guard lock(mu);
      desktopName = c.blocked ? "Winlogon" : "Default";
    }
    // Before the first picture nothing is blocked yet.
    if (c.held) s->handleInput(R"({"t":"b","b":0,"d":true})");
    // The media loop's first picture sets the injector's target (and sees a secure desktop).
    screen->changes = 1;
    const size_t encoded = [&] {
      std::lock_guard lock(encLog->mu);
      return encLog->stamps.size();
    }();
    connect();
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(encLog->mu);
      return encLog->stamps.size() > encoded;
    })) << c.name;
    EXPECT_EQ(s->blocked(), c.blocked) << c.name;
    const size_t before = c.held ? 1 : 0;
    ASSERT_TRUE(eventually([&] { return inputLog->size() == before; })) << c.name;
    std::string msg = c.msg ? c.msg : R"({"t":"x","s":")" + std::string(5000, 'a') + R"("})";
    s->handleInput(msg);
    if (c.passes) {
      EXPECT_TRUE(eventually([&] { return inputLog->size() > before; })) << c.name;
    }
    // Closing lets go of what is held and ends the injector once its queue is sent.
    s->Close();
    s.reset();
    ASSERT_TRUE(eventually([&] { return inputLog->backendGone.load(); })) << c.name;
    if (!c.passes) {
      EXPECT_EQ(inputLog->size(), 0u) << c.name;
    }
    if (c.held) {
      EXPECT_EQ(inputLog->size(), 2u) << c.name;  // pressed once, released once
    }
  }
}

TEST_F(Session, ControlRepliesAndLimits) {
  rights::Perms p = rights::fullPerms();
  make(p);
  auto ctl = peer->Open("input");
  ctl->Open();

  ctl->onText(R"({"t":"cad"})");
  ASSERT_TRUE(eventually([&] { return ctl->Messages("notice").size() == 1; }));
  auto notices = ctl->Messages("notice");
  EXPECT_EQ(notices[0]["s"], "Ctrl+Alt+Del needs the installed Kestrelvane service");

  const uint32_t seq = clip.seq;
  ctl->onText(R"({"t":"clip","s":")" + std::string(20000, 'a') + R"("})");
  EXPECT_EQ(clip.seq, seq);  // too long: ignored
  ctl->onText(R"({"t":"clip","s":"from the viewer"})");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(clip.mu);
    return clip.text == "from the viewer";
  }));
  EXPECT_EQ(clip.seq, seq + 1);  // the long one never reached the clipboard

  ctl->onText(R"({"t":"display","name":"screen-1"})");
  ctl->onText(R"({"t":"quality","q":"FAST"})");
  EXPECT_EQ(s->qualityName(), "fast");
  ctl->onText(R"({"t":"quality","q":"turbo"})");
  EXPECT_EQ(s->qualityName(), "fast");
  s->sendInfo();
  EXPECT_EQ(ctl->Messages("info").back()["display"], "screen-1");

  rights::Perms limited = rights::fullPerms();
  limited.System = false;
  peer = std::make_shared<fakes::Peer>();
  s->Close();
  make(limited);
  auto ctl2 = peer->Open("input");
  ctl2->Open();
  ctl2->onText(R"({"t":"cad"})");
  ASSERT_TRUE(eventually([&] { return ctl2->Messages("notice").size() == 1; }));
  EXPECT_EQ(ctl2->Messages("notice")[0]["s"], "Ctrl+Alt+Del isn't part of the access you were given.");
}

TEST_F(Session, ClipboardWatcherSendsChangesButNotEchoes) {
  make();
  auto ctl = peer->Open("input");
  ctl->Open();
  ctl->onText(R"({"t":"clipsync","on":true})");
  clip.Set(std::string(20000, 'z'));  // a change made by another program
  ASSERT_TRUE(eventually([&] { return ctl->Messages("clip").size() == 1; }));
  EXPECT_EQ(ctl->Messages("clip")[0]["s"].get<std::string>().size(), 16384u);
  // The viewer's own text, written slowly: longer than the watcher's look at the clipboard.
  clip.slowReturn = std::chrono::milliseconds(700);
  ctl->onText(R"({"t":"clip","s":"mine"})");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(clip.mu);
    return clip.text == "mine";
  }));
  ASSERT_TRUE(eventually([&] { return clip.written == 1; }));
  clip.Set("marker");  // another program's change after it: must arrive, and alone
  ASSERT_TRUE(eventually([&] { return ctl->Messages("clip").size() >= 2; }));
  auto sent = ctl->Messages("clip");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["s"], "marker");
}

TEST_F(Session, RepeatsAStillPictureOnTheSchedule) {
  make(rights::fullPerms(), false, 60);
  auto ctl = peer->Open("input");
  ctl->Open();
  connect();
  // One change, then a still screen for 6 s of loop time.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(encLog->mu);
    return encLog->stamps.size() >= 7;
  }, 20000ms));
  s->Close();
  std::lock_guard lock(encLog->mu);
  ASSERT_GE(encLog->stamps.size(), 7u);
  const auto first = encLog->stamps[0];
  std::vector<int64_t> after;
  for (size_t i = 1; i < 7; ++i)
    after.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(encLog->stamps[i] - first).count());
  EXPECT_EQ(after, (std::vector<int64_t>{120, 300, 700, 1500, 3500, 5500}));
  EXPECT_TRUE(encLog->keys[0]);  // a new encoder starts with a key frame
  EXPECT_FALSE(encLog->keys[1]);
  ASSERT_EQ(encLog->made.size(), 1u);
  EXPECT_EQ(encLog->made[0].w, 1280);
  EXPECT_EQ(encLog->made[0].quality, 60);
  // "enc" was sent and is repeated after every "info".
  EXPECT_FALSE(ctl->Messages("enc").empty());
  EXPECT_EQ(ctl->Messages("enc")[0]["w"], 1280);
}

TEST_F(Session, LargeScreenOnSoftwareIsHalvedAndLossCutsTheBitrate) {
  screen->w = 3840;
  screen->h = 2160;
  make();
  connect();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(encLog->mu);
    return !encLog->made.empty() && !encLog->stamps.empty();
  }));
  {
    std::lock_guard lock(encLog->mu);
    // First encoder of the process is software and the picture is large: made again at half size.
    ASSERT_EQ(encLog->made.size(), 2u);
    EXPECT_EQ(encLog->made[1].w, 1920);
    EXPECT_EQ(encLog->made[1].h, 1080);
    EXPECT_EQ(encLog->made[1].quality, 40);
    EXPECT_EQ(encLog->made[1].bitrate, 11000000);
  }
  EXPECT_EQ(kind->load(), encoderKindValue::software);
  // Heavy loss cuts the target to 70 %; the loop applies it in place once 1.5 s have passed.
  peer->onReport(rtc::ReceptionReport{.fractionLost = 64});
  clock->advance(2s);
  screen->changes = 5;
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(encLog->mu);
    return !encLog->bitrates.empty();
  }));
  std::lock_guard lock(encLog->mu);
  EXPECT_EQ(encLog->bitrates[0], static_cast<int64_t>(11000000 * 0.7));  // the float target, truncated
}

TEST_F(Session, FailedHardwareEncoderLeavesTheSessionOnSoftware) {
  encLog->hardwareWorks = true;
  encLog->failHardwareAt = 2;
  screen->changes = 1000;
  make();
  auto ctl = peer->Open("input");
  ctl->Open();
  connect();
  auto made = [&] {
    std::lock_guard lock(encLog->mu);
    return encLog->made;
  };
  ASSERT_TRUE(eventually([&] { return made().size() >= 2 && ctl->Messages("enc").size() >= 2; }));
  s->Close();
  // The hardware encoder worked first, failed, and the session went on with software only.
  auto m = made();
  ASSERT_GE(m.size(), 2u);
  EXPECT_TRUE(m[0].hardware);
  EXPECT_FALSE(m[1].hardware);
  EXPECT_EQ(m.size(), 2u) << "the software encoder was replaced";
  auto enc = ctl->Messages("enc");
  EXPECT_EQ(enc[0]["name"], "fake hardware");
  EXPECT_EQ(enc[0]["hw"], true);
  EXPECT_EQ(enc.back()["name"], "fake");
  EXPECT_EQ(enc.back()["hw"], false);
  EXPECT_EQ(logs->CountLine("session 7: encode: fake hardware stopped responding"), 1) << logs->Text();
  EXPECT_EQ(logs->Count("session 7: encoding H.264 1280x720 @ 30 fps, 3.0 Mbps, fake hardware, quality auto\n"), 1);
  EXPECT_EQ(logs->Count("session 7: encoding H.264 1280x720 @ 30 fps, 3.0 Mbps, fake, quality auto\n"), 1);
  // The process still knows that hardware works: the next session tries it again.
  EXPECT_EQ(kind->load(), encoderKindValue::hardware);
  encLog->failHardwareAt = -1;
  peer = std::make_shared<fakes::Peer>();
  make();
  connect();
  ASSERT_TRUE(eventually([&] { return made().size() >= 3; }));
  EXPECT_TRUE(made()[2].hardware);
}

TEST_F(Session, SecureDesktopWithoutSystemRightIsBlack) {
  rights::Perms p = rights::fullPerms();
  p.System = false;
  screen->colour = 255;
  {
    std::lock_guard lock(mu);
    desktopName = "Winlogon";
  }
  make(p);
  connect();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(encLog->mu);
    return !encLog->lastLuma.empty();
  }));
  EXPECT_TRUE(s->blocked());
  std::lock_guard lock(encLog->mu);
  EXPECT_EQ(encLog->lastLuma, std::vector<uint8_t>(16, 16));
}


// Display switches that keep the encoded size but change the scale used to need a new
// encoder too (a 4K display halved to 1920 × 1080 and a 1080p one look the same by size).
TEST_F(Session, DisplaySwitchesRebuildTheEncoderForTheNewPicture) {
  *kind = encoderKindValue::software;
  {
    std::lock_guard lock(screen->mu);
    screen->sizes = {{3840, 2160}, {1920, 1080}, {3840, 2160}};
  }
  make();
  auto ctl = peer->Open("input");
  ctl->Open();
  connect();
  auto made = [&] {
    std::lock_guard lock(encLog->mu);
    return encLog->made.size();
  };
  ASSERT_TRUE(eventually([&] { return made() == 1; }));
  for (int sw = 1; sw <= 2; ++sw) {
    ctl->onText(sw == 1 ? R"({"t":"display","name":"screen-1"})" : R"({"t":"display","name":"screen-0"})");
    // The new display's first picture, once it is open (the old capturer must not take it).
    ASSERT_TRUE(eventually([&] { return screen->opens == sw + 1; })) << "switch " << sw;
    screen->changes = 1;
    ASSERT_TRUE(eventually([&] { return made() == static_cast<size_t>(sw + 1); })) << "switch " << sw;
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(opened, (std::vector<std::string>{"", "screen-1", "screen-0"}));
  }
  std::lock_guard lock(encLog->mu);
  EXPECT_EQ(screen->opens, 3);
  // 4K halved, 1080p at full size, 4K halved again: the same encoded size each time, but three
  // encoders, each for its picture.
  for (const auto& m : encLog->made) {
    EXPECT_EQ(m.w, 1920);
    EXPECT_EQ(m.h, 1080);
  }
}

TEST_F(Session, CaptureFaultsReopenAndRestartWithAKeyFrame) {
  make();
  connect();
  auto stamps = [&] {
    std::lock_guard lock(encLog->mu);
    return encLog->stamps.size();
  };
  ASSERT_TRUE(eventually([&] { return stamps() >= 1; }));
  screen->failures = 1;
  screen->losses = 1;
  ASSERT_TRUE(eventually([&] { return screen->opens == 3; }));
  screen->changes = 1;
  const size_t before = stamps();
  ASSERT_TRUE(eventually([&] { return stamps() > before; }));
  std::lock_guard lock(encLog->mu);
  // The first picture after each reopen is a key frame (the last picture sent again, if the
  // screen did not change meanwhile).
  EXPECT_GE(std::count(encLog->keys.begin(), encLog->keys.end(), true), 2);
  EXPECT_EQ(logs->CountLine("session 7: capture: capture broke"), 1);
  EXPECT_EQ(encLog->made.size(), 1u);  // same display, same encoder
}

// A viewer limited to applications gets a black picture while no mask can tell where they
// are; "info" announces files, whose channel is served to a viewer allowed to move them.
TEST_F(Session, LimitsThatCannotBeEnforcedFailClosed) {
  rights::Perms p = rights::fullPerms();
  p.Apps = {"notepad.exe"};
  screen->colour = 255;
  make(p);
  auto ctl = peer->Open("input");
  ctl->Open();
  connect();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(encLog->mu);
    return !encLog->lastLuma.empty();
  }));
  {
    std::lock_guard lock(encLog->mu);
    EXPECT_EQ(encLog->lastLuma, std::vector<uint8_t>(16, 16));
  }
  ASSERT_TRUE(eventually([&] { return !ctl->Messages("info").empty(); }));
  EXPECT_EQ(ctl->Messages("info")[0]["files"], true);
  auto files = peer->Open("files");
  files->Open();
  EXPECT_FALSE(files->closed.load());
}

// A viewer limited to one application sees only its cells and acts only on them.
TEST_F(Session, ApplicationMaskLimitsPictureAndInput) {
  // notepad covers the right half of the 1280 × 720 screen; the rest is another application.
  auto owned = std::make_unique<appmask::fakeWindows>();
  appmask::fakeWindows* ws = owned.get();
  ws->exes = {{1, "notepad.exe"}, {2, "calc.exe"}};
  ws->add(1, 640, 0, 1280, 720);
  ws->add(2, 0, 0, 1280, 720);
  ws->fg = 2;
  std::vector<std::string> asked;
  auto d = deps();
  d.newAppMask = [&](const std::vector<std::string>& apps) -> std::shared_ptr<appmask::appMask> {
    asked = apps;
    return std::make_shared<appmask::windowMask>(apps, std::move(owned), [this] { return clock->now(); });
  };
  rights::Perms p;
  p.Control = true;
  p.Apps = {"notepad.exe"};
  screen->colour = 255;
  {
    std::lock_guard lock(encLog->mu);
    encLog->keepPicture = true;
  }
  sessionOpts o;
  o.perms = p;
  auto made = session::newSession(7, config{30, 8000000}, o, d);
  ASSERT_TRUE(made);
  s = *made;
  EXPECT_EQ(asked, p.Apps);
  auto ctl = peer->Open("input");
  ctl->Open();
  connect();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(encLog->mu);
    return !encLog->lastPicture.empty();
  }));
  {
    std::lock_guard lock(encLog->mu);
    const auto& pic = encLog->lastPicture;
    ASSERT_EQ(pic.size(), 1280u * 720 * 3 / 2);
    EXPECT_EQ(pic[100 * 1280 + 100], 16);         // calc: black
    EXPECT_EQ(pic[100 * 1280 + 1000], 235);       // notepad: white
    EXPECT_EQ(pic[1280 * 720 + 50 * 1280 + 100], 128);
  }

  struct Step {
    const char* name;
    const char* msg;
    bool passes;
  } steps[] = {
      {"move anywhere", R"({"t":"m","x":0.25,"y":0.5})", true},
      {"click outside", R"({"t":"b","b":0,"d":true})", false},
      {"wheel outside", R"({"t":"w","dx":0,"dy":120})", false},
      {"release of a button never pressed", R"({"t":"b","b":0,"d":false})", false},
      {"move into notepad", R"({"t":"m","x":0.75,"y":0.5})", true},
      {"click inside", R"({"t":"b","b":0,"d":true})", true},
      {"wheel inside", R"({"t":"w","dx":0,"dy":120})", true},
      {"move out, the button held", R"({"t":"m","x":0.25,"y":0.5})", true},
      {"release outside", R"({"t":"b","b":0,"d":false})", true},
      {"key with calc in front", R"({"t":"k","c":"KeyA","d":true})", false},
      {"text with calc in front", R"({"t":"x","s":"hi"})", false},
      {"release of a key never pressed", R"({"t":"k","c":"KeyA","d":false})", false},
      {"Ctrl+Alt+Del", R"({"t":"cad"})", false},
  };
  // A move to where the pointer already is marks the end of a step: moves always get through,
  // so once it has arrived, whatever the step sent has too.
  std::string at = R"("x":0.25,"y":0.5)";
  const auto run = [&](const Step& st) {
    const size_t before = inputLog->size();
    s->handleInput(st.msg);
    const bool move = std::string_view(st.msg).starts_with(R"({"t":"m",)");
    if (move) at = std::string(st.msg).substr(9, 16);
    s->handleInput(R"({"t":"m",)" + at + "}");
    ASSERT_TRUE(eventually([&] {
      auto all = inputLog->all();
      return all.size() > before + (move ? 1 : 0) && all.back().type == input::eventType::move;
    })) << st.name;
    EXPECT_EQ(inputLog->size() > before + 1, st.passes) << st.name;
  };
  for (const auto& st : steps) run(st);
  EXPECT_TRUE(ctl->Messages("notice").empty());

  // notepad comes to the front: typing goes through, the Windows key does not.
  {
    std::lock_guard lock(ws->mu);
    ws->fg = 1;
  }
  screen->changes = 1;
  // Typed text and a key release: let through, they reach the injector's thread as at least two
  // events, which may land one at a time; held back, none arrive.
  const auto typed = [&] {
    const size_t before = inputLog->size();
    s->handleInput(R"({"t":"x","s":"q"})");
    s->handleInput(R"({"t":"k","c":"KeyZ","d":false})");
    return eventually([&] { return inputLog->size() > before + 1; });
  };
  ASSERT_TRUE(eventually([&] {
    screen->changes = 1;  // new pictures refresh the mask (at most every 200 ms of the loop's clock)
    return typed();
  }));
  for (const auto& st : {Step{"key with notepad in front", R"({"t":"k","c":"KeyA","d":true})", true},
                         Step{"Windows key", R"({"t":"k","c":"MetaLeft","d":true})", false},
                         Step{"text", R"({"t":"x","s":"hi"})", true}})
    run(st);
}

// A window raised over a still screen: the mask catches up without a new picture from the
// display, so the raised window is neither shown nor typed into for longer than a rebuild.
TEST_F(Session, ApplicationMaskFollowsTheWindowsOfAStillScreen) {
  auto owned = std::make_unique<appmask::fakeWindows>();
  appmask::fakeWindows* ws = owned.get();
  ws->exes = {{1, "notepad.exe"}, {2, "calc.exe"}};
  ws->add(1, 0, 0, 1280, 720);
  ws->fg = 1;
  auto d = deps();
  d.newAppMask = [&](const std::vector<std::string>& apps) -> std::shared_ptr<appmask::appMask> {
    return std::make_shared<appmask::windowMask>(apps, std::move(owned), [this] { return clock->now(); });
  };
  sessionOpts o;
  o.perms.Control = true;
  o.perms.Apps = {"notepad.exe"};
  screen->colour = 255;
  {
    std::lock_guard lock(encLog->mu);
    encLog->keepPicture = true;
  }
  auto made = session::newSession(7, config{30, 8000000}, o, d);
  ASSERT_TRUE(made);
  s = *made;
  auto ctl = peer->Open("input");
  ctl->Open();
  connect();
  const auto lumaAt = [&](int x, int y) {
    std::lock_guard lock(encLog->mu);
    return encLog->lastPicture.empty() ? -1 : int{encLog->lastPicture[static_cast<size_t>(y) * 1280 + x]};
  };
  ASSERT_TRUE(eventually([&] { return lumaAt(100, 100) == 235; }));
  // Typing reaches notepad.
  const auto typed = [&] {
    const size_t before = inputLog->size();
    s->handleInput(R"({"t":"x","s":"q"})");
    s->handleInput(R"({"t":"k","c":"KeyZ","d":false})");
    // Let through, the text and the release reach the injector's thread one event at a time.
    return eventually([&] { return inputLog->size() > before + 1; });
  };
  EXPECT_TRUE(typed());

  // calc comes in front of the left half and takes the keyboard; the screen sends nothing new.
  {
    std::lock_guard lock(ws->mu);
    appmask::topWindow calc;
    calc.handle = 99, calc.right = 640, calc.bottom = 720, calc.pid = 2;
    ws->stack.insert(ws->stack.begin(), appmask::fakeWindows::win{calc});
    ws->fg = 2;
  }
  ASSERT_TRUE(eventually([&] { return lumaAt(100, 100) == 16; }));
  EXPECT_EQ(lumaAt(1000, 100), 235);
  EXPECT_FALSE(typed());
}

// Input beyond what a person can produce is cut before it reaches the injector.
TEST_F(Session, HugeInputIsClamped) {
  make();
  connect();
  auto ctl = peer->Open("input");
  ctl->Open();
  // The first picture gives the injector its target.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(encLog->mu);
    return !encLog->stamps.empty();
  }));
  ctl->onText(R"({"t":"w","dx":-2147483648,"dy":2147483647})");
  ctl->onText(R"({"t":"b","b":9223372036854775807,"d":true})");
  ctl->onText(R"({"t":"m","x":1e308,"y":-1e308})");
  ASSERT_TRUE(eventually([&] { return inputLog->size() >= 3; }));
  auto all = inputLog->all();
  ASSERT_EQ(all.size(), 3u);  // wheel up, wheel left, the move; the button does not exist
  EXPECT_EQ(all[0].units, 12000);
  EXPECT_EQ(all[1].units, -12000);
  EXPECT_EQ(all[2].type, input::eventType::move);
}

// The sound: a track only for a viewer with the right on a computer that gives sound; capture
// starts when the connection is up; a capture that cannot open leaves the picture going, said
// once in the log and in "info".
// The audio member of the last "info" (null before the first).
base::Json lastSound(const std::shared_ptr<fakes::Channel>& ctl) {
  auto all = ctl->Messages("info");
  return all.empty() ? base::Json() : all.back().value("audio", base::Json());
}

TEST_F(Session, SoundOnlyWithTheRightAndStartedWhenLive) {
  rights::Perms noSound = rights::fullPerms();
  noSound.Audio = false;
  make(noSound);
  EXPECT_EQ(peer->soundAdds, 0);
  auto ctl = peer->Open("input");
  ctl->Open();
  connect();
  ASSERT_TRUE(eventually([&] { return !ctl->Messages("info").empty(); }));
  EXPECT_EQ(lastSound(ctl)["state"], "off");
  EXPECT_EQ(ctl->Messages("info").back()["perms"]["audio"], false);
  s->Close();

  peer = std::make_shared<fakes::Peer>();
  auto r = session::newSession(8, config{30, 8000000, /*Audio=*/false}, sessionOpts{}, deps());
  ASSERT_TRUE(r);
  EXPECT_EQ(peer->soundAdds, 0);  // -no-audio: not even for full rights
  (*r)->Close();

  peer = std::make_shared<fakes::Peer>();
  peer->sound->negotiated = true;
  screen->changes = 5;
  make(rights::fullPerms());
  EXPECT_EQ(peer->soundAdds, 1);
  EXPECT_EQ(peer->soundSource, audio::DefaultCapture().element);
  ctl = peer->Open("input");
  ASSERT_TRUE(s->accept({"offer", "v=0"}));
  ctl->Open();
  ASSERT_TRUE(eventually([&] { return !ctl->Messages("info").empty(); }));
  EXPECT_EQ(lastSound(ctl)["state"], "starting");
  EXPECT_EQ(peer->sound->starts, 0);  // nothing captured before the connection is up
  peer->onState(rtc::State::Connected);
  ASSERT_TRUE(eventually([&] { return peer->sound->starts == 1; }));
  ASSERT_TRUE(eventually([&] { return lastSound(ctl)["state"] == "on"; }));
  // The sound takes its share of the link: a few tens of kbit/s at least.
  ASSERT_TRUE(eventually([&] { return peer->sound->bitrate >= 24000; }));
  peer->onState(rtc::State::Disconnected);
  peer->onState(rtc::State::Connected);
  EXPECT_EQ(peer->sound->starts, 1);
}

// Pictures wait for the sound played with them only while the viewer plays it: a viewer that
// muted it, or one whose sound never started, gets each picture as soon as it is whole.
TEST_F(Session, PicturesWaitForTheSoundOnlyWhileTheViewerListens) {
  peer->sound->negotiated = true;
  make(rights::fullPerms());
  auto ctl = peer->Open("input");
  ctl->Open();
  ctl->onText(R"({"t":"listen","on":true})");  // before the sound flows: nothing to wait for
  EXPECT_FALSE(peer->track->lipSync);
  connect();
  ASSERT_TRUE(eventually([&] { return peer->track->lipSync.load(); }));  // the sound started
  ctl->onText(R"({"t":"listen","on":false})");
  EXPECT_FALSE(peer->track->lipSync);
  ctl->onText(R"({"t":"listen","on":true})");
  EXPECT_TRUE(peer->track->lipSync);
  ctl->onText(R"({"t":"listen","on":"yes"})");  // not a boolean: dropped
  EXPECT_TRUE(peer->track->lipSync);
  peer->onAudioError("the device went away");  // the sound stopped at the computer
  ASSERT_TRUE(eventually([&] { return !peer->track->lipSync.load(); }));
  ctl->onText(R"({"t":"listen","on":true})");
  EXPECT_FALSE(peer->track->lipSync);
}

TEST_F(Session, NoSoundServerLeavesThePictureAndSaysSoOnce) {
  peer->sound->negotiated = true;
  peer->sound->startResult = base::Fail("Failed to connect: Connection refused");
  make(rights::fullPerms());
  auto ctl = peer->Open("input");
  ctl->Open();
  connect();
  ASSERT_TRUE(eventually([&] { return peer->sound->starts == 1; }));
  ASSERT_TRUE(eventually([&] { return lastSound(ctl)["state"] == "unavailable"; }));
  peer->onAudioError("the device went away");  // a later error of the same capture
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(peer->track->mu);
    return peer->track->samples.size() >= 2;
  }));
  EXPECT_EQ(logs->CountLine("session 7: no sound (Failed to connect: Connection refused); going on with video only"), 1);
  EXPECT_EQ(lastSound(ctl)["on"], false);

  // An offer that asks for no sound: no capture at all.
  peer = std::make_shared<fakes::Peer>();
  peer->sound->negotiated = false;
  make(rights::fullPerms());
  ctl = peer->Open("input");
  ctl->Open();
  connect();
  ASSERT_TRUE(eventually([&] { return live == 2; }));
  ASSERT_TRUE(eventually([&] { return lastSound(ctl)["state"] == "unrequested"; }));
  EXPECT_EQ(peer->sound->starts, 0);
}

// Closing ends what the session started without waiting for slow work, and nothing of the
// session reaches its owner after OnClosed.
TEST_F(Session, CloseDoesNotWaitForSlowWorkAndNothingFollowsOnClosed) {
  make(rights::fullPerms(), /*trickle=*/true);
  auto ctl = peer->Open("input");
  ctl->Open();
  connect();
  ASSERT_TRUE(eventually([&] { return live == 1; }));
  clip.Hold(true);  // another program holds the clipboard
  ctl->onText(R"({"t":"clip","s":"stuck"})");
  ASSERT_TRUE(eventually([&] { return clip.waiting == 1; }));
  s->Close();  // returns although the clipboard write still waits
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(clip.waiting, 1);
  const size_t before = candidates.size();
  peer->onCandidate({"candidate:9 1 udp 1 127.0.0.1 5000 typ host", "0", 0, "x"});
  peer->onState(rtc::State::Connected);
  EXPECT_EQ(candidates.size(), before);
  EXPECT_EQ(live, 1);
  clip.Hold(false);
  ASSERT_TRUE(eventually([&] { return clip.waiting == 0; }));
}

}  // namespace
}  // namespace session
