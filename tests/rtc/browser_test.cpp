// The WebRTC layer against headless Chromium as the viewer: negotiation both ways, decoded
// video, data channels, key-frame requests and a viewer that goes away.
#include <gtest/gtest.h>

#include "base/base64.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "h264_source.h"
#include "rtc/rtc.h"
#include "viewer.h"

namespace {

using namespace std::chrono_literals;
using rtc::State;

using base::Base64;

// The agent's side as a session would drive the layer.
struct Agent {
  std::shared_ptr<rtc::PeerConnection> pc;
  std::shared_ptr<rtc::VideoTrack> track;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<State> states;
  std::map<std::string, std::shared_ptr<rtc::DataChannel>> channels;
  std::vector<rtc::Candidate> held_local;   // until the viewer has the answer
  std::vector<rtc::Candidate> held_remote;  // until the offer is set
  bool answer_sent = false;
  bool offer_set = false;
  std::atomic<int> key_requests{0};
  std::atomic<int> reports{0};
  std::atomic<uint32_t> last_lsr{0};
  bool close_files_on_open = false;
  bool close_on_failed = false;

  bool WaitState(State s, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return std::find(states.begin(), states.end(), s) != states.end(); });
  }
  std::shared_ptr<rtc::DataChannel> Channel(const std::string& label, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, limit, [&] { return channels.count(label) > 0; });
    return channels.count(label) ? channels[label] : nullptr;
  }
};

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = std::make_unique<rtctest::H264Source>(320, 240, 30);
    ASSERT_TRUE(source_->ok());
    auto v = rtctest::Viewer::Start();
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    viewer_ = std::move(*v);
  }
  void TearDown() override {
    StopFeeding();
    if (agent_.pc) agent_.pc->Close();
    viewer_.reset();
  }

  void MakeAgent(rtc::Config cfg, bool trickle) {
    auto pc = rtc::PeerConnection::Create(cfg);
    ASSERT_TRUE(pc.has_value()) << pc.error().Message();
    Agent& a = agent_;
    a.pc = *pc;
    auto track = a.pc->AddVideoTrack({});
    ASSERT_TRUE(track.has_value());
    a.track = *track;
    std::weak_ptr<rtc::PeerConnection> weak = a.pc;
    a.pc->OnStateChange([&a, weak](State s) {
      {
        std::lock_guard lock(a.mu);
        a.states.push_back(s);
      }
      a.cv.notify_all();
      if (s == State::Failed && a.close_on_failed) {
        if (auto pc = weak.lock()) pc->Close();  // as the session does, from the stack's thread
      }
    });
    a.pc->OnDataChannel([&a](std::shared_ptr<rtc::DataChannel> ch) {
      auto raw = ch.get();
      if (ch->Label() == "input") {
        ch->OnText([raw](std::string_view t) { (void)raw->SendText("echo:" + std::string(t)); });
        ch->OnBinary([raw](std::span<const uint8_t> b) {
          std::vector<uint8_t> back(b.rbegin(), b.rend());
          (void)raw->SendBinary(back);
        });
      } else if (ch->Label() == "files" && a.close_files_on_open) {
        ch->OnOpen([raw] { raw->Close(); });
      }
      {
        std::lock_guard lock(a.mu);
        a.channels[ch->Label()] = ch;
      }
      a.cv.notify_all();
    });
    a.pc->OnKeyFrameRequest([&a](rtc::KeyFrameReason) { a.key_requests++; });
    a.pc->OnReceptionReport([&a](const rtc::ReceptionReport& r) {
      a.reports++;
      if (r.lsr != 0) a.last_lsr = r.lsr;
    });
    if (trickle) {
      rtctest::Viewer* v = viewer_.get();
      a.pc->OnLocalCandidate([&a, v](const rtc::Candidate& c) {
        std::lock_guard lock(a.mu);
        if (!a.answer_sent) {
          a.held_local.push_back(c);
          return;
        }
        v->Send({{"op", "candidate"}, {"candidate", c.candidate}, {"sdpMid", c.sdpMid}, {"sdpMLineIndex", c.sdpMlineIndex}});
      });
      viewer_->SetHook([&a](const base::Json& e) {
        if (e.value("ev", "") != "candidate") return;
        rtc::Candidate c{e.value("candidate", ""), e.value("sdpMid", ""), e.value("sdpMLineIndex", 0), ""};
        std::lock_guard lock(a.mu);
        if (!a.offer_set) {
          a.held_remote.push_back(c);
          return;
        }
        (void)a.pc->AddCandidate(c);
      });
    }
  }

  // Offer from the browser, answer from the agent; returns the answer.
  std::string Negotiate(bool trickle) {
    Agent& a = agent_;
    viewer_->Send({{"op", "offer"}, {"trickle", trickle}});
    auto offer = viewer_->WaitEvent("offer", 30s);
    EXPECT_TRUE(offer.has_value());
    if (!offer) return {};
    auto st = a.pc->SetRemoteOffer((*offer)["sdp"].get<std::string>());
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    {
      std::lock_guard lock(a.mu);
      a.offer_set = true;
      for (auto& c : a.held_remote) EXPECT_TRUE(a.pc->AddCandidate(c).has_value());
      a.held_remote.clear();
    }
    auto answer = a.pc->CreateAnswer();
    EXPECT_TRUE(answer.has_value());
    if (!answer) return {};
    EXPECT_TRUE(a.pc->SetLocalAnswer(*answer).has_value());
    std::string sent = *answer;
    if (!trickle) {
      auto waited = a.pc->WaitGatheringComplete(base::Context(), 5s);
      EXPECT_TRUE(waited.has_value());
      sent = a.pc->LocalDescription();
    }
    viewer_->Send({{"op", "answer"}, {"sdp", sent}});
    std::lock_guard lock(a.mu);
    a.answer_sent = true;
    for (auto& c : a.held_local) {
      viewer_->Send({{"op", "candidate"}, {"candidate", c.candidate}, {"sdpMid", c.sdpMid}, {"sdpMLineIndex", c.sdpMlineIndex}});
    }
    a.held_local.clear();
    return sent;
  }

  // Writes pictures at 30 fps. With hold_until_asked the stream starts without its key frame
  // (as after a loss) until the viewer asks for one.
  void StartFeeding(bool hold_until_asked = false) {
    feeding_ = true;
    feeder_ = std::thread([this, hold_until_asked] {
      bool asked_seen = !hold_until_asked;
      int seen_requests = 0;
      bool first = true;
      while (feeding_) {
        int requests = agent_.key_requests.load();
        bool key = requests != seen_requests;
        seen_requests = requests;
        if (!asked_seen && key) asked_seen = true;
        auto au = source_->Next(key);
        bool skip = !asked_seen && (first || rtctest::H264Source::IsKey(au));
        first = false;
        if (!au.empty() && !skip) (void)agent_.track->WriteSample(au, 33ms);
        std::this_thread::sleep_for(33ms);
      }
    });
  }
  void StopFeeding() {
    feeding_ = false;
    if (feeder_.joinable()) feeder_.join();
  }

  // Polls the browser's statistics until framesDecoded reaches n.
  base::Json WaitDecoded(int n, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    base::Json stats;
    while (std::chrono::steady_clock::now() < deadline) {
      stats = viewer_->Stats();
      if (stats.value("framesDecoded", 0) >= n) break;
      std::this_thread::sleep_for(200ms);
    }
    return stats;
  }

  Agent agent_;
  std::unique_ptr<rtctest::Viewer> viewer_;
  std::unique_ptr<rtctest::H264Source> source_;
  std::atomic<bool> feeding_{false};
  std::thread feeder_;
};

class Negotiation : public BrowserTest, public ::testing::WithParamInterface<bool> {};

TEST_P(Negotiation, VideoDecodesAndChannelsEcho) {
  const bool trickle = GetParam();
  MakeAgent({}, trickle);
  auto answer = Negotiate(trickle);
  EXPECT_NE(answer.find("profile-level-id=42e01f"), std::string::npos);
  EXPECT_EQ(answer.find("a=candidate:") != std::string::npos, !trickle) << answer;

  ASSERT_TRUE(agent_.WaitState(State::Connected, 20s));
  StartFeeding();
  auto stats = WaitDecoded(30, 20s);
  EXPECT_GE(stats.value("framesDecoded", 0), 30) << stats.dump();
  EXPECT_EQ(stats.value("frameWidth", 0), 320);
  EXPECT_EQ(stats.value("frameHeight", 0), 240);
  EXPECT_NE(stats.value("codec", "").find("42e01f"), std::string::npos) << stats.dump();

  // Text and binary both ways on "input"; a binary message above one SCTP chunk too.
  ASSERT_TRUE(viewer_->WaitFor([](const base::Json& e) { return e.value("ev", "") == "open" && e.value("channel", "") == "input"; }, 10s));
  viewer_->Send({{"op", "send"}, {"channel", "input"}, {"text", "héllo"}});
  auto echo = viewer_->WaitFor([](const base::Json& e) { return e.value("ev", "") == "message" && e.contains("text"); }, 10s);
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ((*echo)["text"], "echo:héllo");
  for (size_t size : {size_t(3), size_t(60000)}) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; i++) data[i] = static_cast<uint8_t>(i * 7);
    viewer_->Send({{"op", "send"}, {"channel", "input"}, {"base64", Base64(data)}});
    auto back = viewer_->WaitFor([](const base::Json& e) { return e.value("ev", "") == "message" && e.contains("base64"); }, 10s);
    ASSERT_TRUE(back.has_value()) << size;
    std::vector<uint8_t> reversed(data.rbegin(), data.rend());
    EXPECT_EQ((*back)["base64"], Base64(reversed)) << size;
  }
  // The agent sends on "files" unasked, and the buffered amount drains.
  auto files = agent_.Channel("files", 10s);
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->IsOpen());
  std::atomic<int> low{0};
  files->SetBufferedAmountLowThreshold(1000);
  files->OnBufferedAmountLow([&] { low++; });
  std::vector<uint8_t> chunk(60000, 0x5A);
  for (int i = 0; i < 10; i++) ASSERT_TRUE(files->SendBinary(chunk).has_value());
  // The sends are counted as buffered until they leave; a fast link may have drained them already.
  EXPECT_TRUE(files->BufferedAmount() > 0u || low.load() > 0);
  for (int i = 0; i < 10; i++) {
    auto got = viewer_->WaitFor([](const base::Json& e) { return e.value("ev", "") == "message" && e.value("channel", "") == "files"; }, 10s);
    ASSERT_TRUE(got.has_value()) << i;
    EXPECT_EQ((*got)["base64"].get<std::string>().size(), Base64(chunk).size());
  }
  for (int i = 0; i < 50 && files->BufferedAmount() > 0; i++) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(files->BufferedAmount(), 0u);
  EXPECT_GE(low.load(), 1);

  // Receiver reports arrive, with the sender-report time once one was received.
  for (int i = 0; i < 60 && agent_.last_lsr.load() == 0; i++) std::this_thread::sleep_for(100ms);
  EXPECT_GT(agent_.reports.load(), 0);
  EXPECT_NE(agent_.last_lsr.load(), 0u);

  StopFeeding();
  agent_.pc->Close();
  // The viewer learns of the end from its channels closing, within moments (a lost connection
  // takes it half a minute): nothing else tells a page on the LAN that the session was ended.
  for (const char* label : {"input", "files"}) {
    EXPECT_TRUE(viewer_->WaitFor([&](const base::Json& e) { return e.value("ev", "") == "close" && e.value("channel", "") == label; }, 5s))
        << label;
  }
  agent_.pc->Close();
  EXPECT_EQ(agent_.pc->CurrentState(), State::Closed);
  auto after = agent_.track->WriteSample(source_->Next(), 33ms);
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(base::Is(after.error(), rtc::ErrClosed));
  EXPECT_FALSE(files->SendText("late").has_value());
}

INSTANTIATE_TEST_SUITE_P(Ice, Negotiation, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Trickle" : "Gathered"; });

TEST_F(BrowserTest, PictureLossAsksForKeyFrame) {
  MakeAgent({}, false);
  Negotiate(false);
  ASSERT_TRUE(agent_.WaitState(State::Connected, 20s));
  StartFeeding(/*hold_until_asked=*/true);  // pictures the viewer cannot decode
  for (int i = 0; i < 100 && agent_.key_requests.load() == 0; i++) std::this_thread::sleep_for(100ms);
  ASSERT_GE(agent_.key_requests.load(), 1);
  auto stats = WaitDecoded(10, 20s);
  EXPECT_GE(stats.value("framesDecoded", 0), 10);
  EXPECT_GE(stats.value("keyFramesDecoded", 0), 1);
  EXPECT_GE(stats.value("pliCount", 0) + stats.value("firCount", 0), 1) << stats.dump();
}

// An idle but present viewer is not taken for gone, and a channel closed by the agent as soon
// as it opens closes on the viewer's side.
TEST_F(BrowserTest, IdleViewerStaysConnected) {
  rtc::Config cfg;
  cfg.deadPeerTimeout = 3s;
  agent_.close_files_on_open = true;
  MakeAgent(cfg, true);
  Negotiate(true);
  ASSERT_TRUE(agent_.WaitState(State::Connected, 20s));
  EXPECT_TRUE(viewer_->WaitFor([](const base::Json& e) { return e.value("ev", "") == "close" && e.value("channel", "") == "files"; }, 10s));
  std::this_thread::sleep_for(6s);  // twice the limit, no video sent
  EXPECT_EQ(agent_.pc->CurrentState(), State::Connected);
  viewer_->Send({{"op", "send"}, {"channel", "input"}, {"text", "still here"}});
  EXPECT_TRUE(viewer_->WaitFor([](const base::Json& e) { return e.value("text", "") == "echo:still here"; }, 10s));
}

// The viewer goes away in each of the ways a browser can: the layer reports "failed" within
// seconds, and closing from inside that callback ends everything.
class ViewerGone : public BrowserTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ViewerGone, ReportedAsFailed) {
  rtc::Config cfg;
  cfg.deadPeerTimeout = 3s;
  agent_.close_on_failed = true;
  MakeAgent(cfg, false);
  Negotiate(false);
  ASSERT_TRUE(agent_.WaitState(State::Connected, 20s));
  StartFeeding();
  ASSERT_GE(WaitDecoded(5, 20s).value("framesDecoded", 0), 5);

  std::string how = GetParam();
  auto t0 = std::chrono::steady_clock::now();
  if (how == "kill") {
    viewer_->Kill();
  } else {
    viewer_->Send({{"op", how}});
  }
  ASSERT_TRUE(agent_.WaitState(State::Failed, 15s)) << how;
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  std::printf("%s: failed after %lld ms\n", how.c_str(), static_cast<long long>(took.count()));
  // The callback closed the connection; a Close from here waits for that to finish.
  agent_.pc->Close();
  EXPECT_EQ(agent_.pc->CurrentState(), State::Closed);
  auto w = agent_.track->WriteSample(source_->Next(), 33ms);
  EXPECT_FALSE(w.has_value());
}

INSTANTIATE_TEST_SUITE_P(Ways, ViewerGone, ::testing::Values("close-pc", "close-browser", "kill"),
                         [](const auto& info) {
                           std::string n = info.param;
                           std::erase(n, '-');
                           return n;
                         });

}  // namespace
