// The peer connection against a recorded browser offer, without a browser: negotiation,
// errors, waits and teardown. Runs in the loopback-only network namespace.
#include <gtest/gtest.h>

#include <gst/gst.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "logs.h"
#include "rtc/gstreamer.h"
#include "rtc/rtc.h"
#include "rtc/sdp.h"
#include "base/worker.h"
#include "paths.h"

namespace {

using namespace std::chrono_literals;

std::string ChromiumOffer() {
  std::ifstream f(testsupport::SourcePath("tests/rtc/testdata/chromium_offer.sdp"), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The receive buffers of this process's UDP sockets, as the system reports them (twice what
// was asked for, on Linux).
std::vector<int> UdpReceiveBuffers() {
  std::vector<int> sizes;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(e.path().filename().c_str());
    int type = 0, size = 0;
    socklen_t len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM) continue;
    sockaddr_storage addr{};
    len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        (addr.ss_family != AF_INET && addr.ss_family != AF_INET6)) {
      continue;
    }
    len = sizeof size;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len) == 0) sizes.push_back(size);
  }
  return sizes;
}

std::shared_ptr<rtc::PeerConnection> NewPc() {
  auto pc = rtc::PeerConnection::Create({});
  EXPECT_TRUE(pc.has_value()) << (pc ? "" : pc.error().Message());
  return pc ? *pc : nullptr;
}

TEST(PeerConnection, AnswersWithH264AndGatheredCandidates) {
  auto pc = NewPc();
  ASSERT_TRUE(pc);
  auto track = pc->AddVideoTrack({});
  ASSERT_TRUE(track.has_value());
  ASSERT_TRUE(pc->SetRemoteOffer(ChromiumOffer()).has_value());
  auto answer = pc->CreateAnswer();
  ASSERT_TRUE(answer.has_value()) << answer.error().Message();
  EXPECT_NE(answer->find("m=video 9 UDP/TLS/RTP/SAVPF 108"), std::string::npos) << *answer;
  EXPECT_NE(answer->find("profile-level-id=42e01f"), std::string::npos);
  EXPECT_NE(answer->find("packetization-mode=1"), std::string::npos);
  EXPECT_NE(answer->find("a=sendonly"), std::string::npos);
  EXPECT_NE(answer->find("webrtc-datachannel"), std::string::npos);
  EXPECT_NE(answer->find("a=ssrc:" + std::to_string((*track)->Ssrc())), std::string::npos);
  EXPECT_EQ(answer->find("ssrc-group:FID 0"), std::string::npos);
  // Frames are to be shown without delay, under the id of the offer.
  EXPECT_NE(answer->find(std::string("a=extmap:5 ") + rtc::sdp::kPlayoutDelayUri), std::string::npos) << *answer;
  EXPECT_EQ((*track)->PayloadType(), 108);
  EXPECT_EQ((*track)->Profile(), "42e01f");

  ASSERT_TRUE(pc->SetLocalAnswer(*answer).has_value());
  auto waited = pc->WaitGatheringComplete(base::Context(), 5s);
  ASSERT_TRUE(waited.has_value()) << waited.error().Message();
  auto local = pc->LocalDescription();
  EXPECT_NE(local.find("a=candidate:"), std::string::npos) << local;
  EXPECT_NE(local.find("127.0.0.1"), std::string::npos);
  // The connection's sockets take bursts without dropping: 1 MiB asked for (the system's
  // default of 208 KiB dropped about a thousand datagrams per 100 MiB file).
  EXPECT_TRUE(testsupport::Eventually([] {
    const auto sizes = UdpReceiveBuffers();
    return !sizes.empty() && std::all_of(sizes.begin(), sizes.end(), [](int s) { return s >= (1 << 20); });
  })) << ::testing::PrintToString(UdpReceiveBuffers());
  pc->Close();
  EXPECT_EQ(pc->CurrentState(), rtc::State::Closed);
  EXPECT_FALSE(pc->LocalDescription().empty());  // still readable
}

TEST(PeerConnection, AnswersHighOnlyWhenOfferedAndWanted) {
  // The recorded offer with a High-profile format added.
  auto offer = ChromiumOffer();
  auto mline = offer.find("m=video ");
  auto eol = offer.find("\r\n", mline);
  offer.insert(eol, " 112");
  auto rtpmap = offer.find("a=rtpmap:108 H264/90000");
  offer.insert(rtpmap,
               "a=rtpmap:112 H264/90000\r\n"
               "a=fmtp:112 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640c1f\r\n");
  ASSERT_TRUE(rtc::sdp::OfferSupportsHigh(offer));
  struct Case {
    bool high;
    int pt;
    const char* profile;
  } cases[] = {{true, 112, "640c1f"}, {false, 108, "42e01f"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.high);
    auto pc = NewPc();
    rtc::VideoOptions opts;
    opts.high = c.high;
    auto track = pc->AddVideoTrack(opts);
    ASSERT_TRUE(track.has_value());
    ASSERT_TRUE(pc->SetRemoteOffer(offer).has_value());
    auto answer = pc->CreateAnswer();
    ASSERT_TRUE(answer.has_value()) << answer.error().Message();
    EXPECT_NE(answer->find("m=video 9 UDP/TLS/RTP/SAVPF " + std::to_string(c.pt)), std::string::npos) << *answer;
    EXPECT_NE(answer->find(std::string("profile-level-id=") + c.profile), std::string::npos);
    EXPECT_EQ((*track)->PayloadType(), c.pt);
    EXPECT_EQ((*track)->Profile(), c.profile);
    pc->Close();
  }
}

TEST(PeerConnection, TrickledCandidatesNameTheirMediaLine) {
  auto pc = NewPc();
  ASSERT_TRUE(pc);
  std::mutex mu;
  std::vector<rtc::Candidate> got;
  pc->OnLocalCandidate([&](const rtc::Candidate& c) {
    std::lock_guard lock(mu);
    got.push_back(c);
  });
  ASSERT_TRUE(pc->AddVideoTrack({}).has_value());
  ASSERT_TRUE(pc->SetRemoteOffer(ChromiumOffer()).has_value());
  auto answer = pc->CreateAnswer();
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(pc->SetLocalAnswer(*answer).has_value());
  ASSERT_TRUE(pc->WaitGatheringComplete(base::Context(), 5s).has_value());
  pc->Close();
  std::lock_guard lock(mu);
  ASSERT_FALSE(got.empty());
  for (const auto& c : got) {
    EXPECT_TRUE(c.candidate.starts_with("candidate:")) << c.candidate;
    EXPECT_EQ(c.sdpMlineIndex, 0);
    EXPECT_EQ(c.sdpMid, "0");
    EXPECT_FALSE(c.usernameFragment.empty());
    EXPECT_NE(answer->find("a=ice-ufrag:" + c.usernameFragment), std::string::npos);
  }
}

TEST(PeerConnection, NegotiationErrors) {
  const std::string vp8_only =
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
      "c=IN IP4 0.0.0.0\r\na=mid:0\r\na=recvonly\r\na=rtpmap:96 VP8/90000\r\n";
  {
    auto pc = NewPc();
    ASSERT_TRUE(pc->AddVideoTrack({}).has_value());
    auto st = pc->SetRemoteOffer(vp8_only);
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().Message().find("H.264"), std::string::npos) << st.error().Message();
  }
  {
    auto pc = NewPc();
    EXPECT_FALSE(pc->SetRemoteOffer("this is not SDP").has_value());
  }
  {
    auto pc = NewPc();
    EXPECT_FALSE(pc->CreateAnswer().has_value());  // nothing to answer
    EXPECT_FALSE(pc->AddCandidate({"candidate:1 1 udp 1 127.0.0.1 9 typ host", "0", 0, ""}).has_value());
  }
  {
    auto pc = NewPc();
    ASSERT_TRUE(pc->AddVideoTrack({}).has_value());
    EXPECT_FALSE(pc->AddVideoTrack({}).has_value());  // one track only
    ASSERT_TRUE(pc->SetRemoteOffer(ChromiumOffer()).has_value());
    EXPECT_FALSE(pc->SetRemoteOffer(ChromiumOffer()).has_value());  // one offer only
    pc->Close();
  }
}

TEST(PeerConnection, GatheringWaitEnds) {
  // Nothing gathers before the answer is set: each wait ends on its own condition.
  auto pc = NewPc();
  auto timed_out = pc->WaitGatheringComplete(base::Context(), 50ms);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_TRUE(base::Is(timed_out.error(), rtc::ErrGatheringTimeout));
  EXPECT_EQ(timed_out.error().Message(), "ICE gathering timed out");

  base::Context ctx;
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  auto cancelled = pc->WaitGatheringComplete(ctx, 10s);
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(base::IsCancelled(cancelled.error()));

  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    pc->Close();
  });
  auto closed = pc->WaitGatheringComplete(base::Context(), 10s);
  closer.join();
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(base::Is(closed.error(), rtc::ErrClosed));
}

TEST(PeerConnection, CloseIsIdempotentFromAnyThreadAndCallbacks) {
  for (int round = 0; round < 5; round++) {
    auto pc = NewPc();
    ASSERT_TRUE(pc);
    auto track = pc->AddVideoTrack({});
    ASSERT_TRUE(track.has_value());
    // The first local candidate closes the connection from inside the stack's thread.
    std::atomic<int> calls{0};
    pc->OnLocalCandidate([&, weak = std::weak_ptr<rtc::PeerConnection>(pc)](const rtc::Candidate&) {
      calls++;
      if (auto p = weak.lock()) p->Close();
    });
    ASSERT_TRUE(pc->SetRemoteOffer(ChromiumOffer()).has_value());
    auto answer = pc->CreateAnswer();
    ASSERT_TRUE(answer.has_value());
    (void)pc->SetLocalAnswer(*answer);
    (void)pc->WaitGatheringComplete(base::Context(), 5s);
    std::vector<std::thread> closers;
    for (int i = 0; i < 4; i++) closers.emplace_back([&] { pc->Close(); });
    for (auto& t : closers) t.join();
    EXPECT_EQ(pc->CurrentState(), rtc::State::Closed);
    EXPECT_EQ(calls.load(), 1);  // the callback did close, and nothing was delivered after
    uint8_t au[] = {0, 0, 0, 1, 0x65, 0x88};
    auto w = (*track)->WriteSample(au, 33ms);
    ASSERT_FALSE(w.has_value());
    EXPECT_TRUE(base::Is(w.error(), rtc::ErrClosed));
    EXPECT_FALSE(pc->SetRemoteOffer(ChromiumOffer()).has_value());
  }
}

// GLib warnings and criticals (a failed precondition inside GStreamer) counted while alive.
class GLibComplaints {
 public:
  GLibComplaints() { old_ = g_log_set_default_handler(&GLibComplaints::Handle, this); }
  ~GLibComplaints() { g_log_set_default_handler(old_, nullptr); }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  static void Handle(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
    auto* self = static_cast<GLibComplaints*>(data);
    if ((level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING | G_LOG_LEVEL_ERROR)) == 0) return;
    std::lock_guard lock(self->mu_);
    self->text_ += std::string(domain ? domain : "") + ": " + (message ? message : "") + "\n";
  }
  GLogFunc old_;
  std::mutex mu_;
  std::string text_;
};

TEST(Reply, EndsOnReplyErrorCloseAndTimeLimit) {
  rtc::InitGstreamer();
  GLibComplaints complaints;
  std::atomic<bool> open{false};
  {
    rtc::Reply reply;
    std::thread replier([p = reply.get()] { gst_promise_reply(p, gst_structure_new_empty("answered")); });
    auto got = reply.Wait(open);
    replier.join();
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    ASSERT_NE(*got, nullptr);
    EXPECT_TRUE(gst_structure_has_name(*got, "answered"));
  }
  {
    rtc::Reply reply;
    GError* err = g_error_new_literal(GST_CORE_ERROR, GST_CORE_ERROR_FAILED, "no media in the offer");
    gst_promise_reply(reply.get(), gst_structure_new("reply", "error", G_TYPE_ERROR, err, nullptr));
    g_error_free(err);
    auto got = reply.Wait(open);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "no media in the offer");
  }
  {
    rtc::Reply reply;
    std::atomic<bool> closed{true};
    auto got = reply.Wait(closed);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), rtc::ErrClosed));
  }
  {
    // Nobody answers. This wait used to hang: the promise's interruption runs the change
    // function on the waiting thread, which took the lock the wait was holding.
    std::atomic<bool> done{false};
    std::string message;
    std::thread waiter([&] {
      rtc::Reply reply(std::chrono::milliseconds(50));
      auto got = reply.Wait(open);
      message = got ? "answered" : got.error().Message();
      done = true;
    });
    if (!testsupport::Eventually([&] { return done.load(); }, 10s)) {
      ADD_FAILURE() << "the wait for an unanswered promise does not end";
      std::_Exit(1);  // the waiter cannot be joined
    }
    waiter.join();
    EXPECT_EQ(message, "the WebRTC stack did not answer");
  }
  EXPECT_EQ(complaints.Text(), "");
}

TEST(PeerConnection, InvalidProfileLevelIdIsNeverNegotiated) {
  // The recorded offer's constrained-baseline format (108) with a broken profile-level-id; the
  // plain baseline format 102 (42001f) stays valid.
  auto offer = ChromiumOffer();
  const std::string good = "a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
  ASSERT_NE(offer.find(good), std::string::npos);
  struct Case {
    const char* name;
    const char* plid108;
    bool break102;
    int pt;  // 0: the offer is refused
    const char* profile;
  } cases[] = {
      {"a blank inside", "42e0 f", false, 102, "42001f"},
      {"caps syntax inside", "42e0,f", false, 102, "42001f"},
      {"not hex", "42e0zz", false, 102, "42001f"},
      {"all baseline formats broken", "42e0 f", true, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string o = offer;
    o.replace(o.find(good), good.size(), good.substr(0, good.size() - 6) + c.plid108);
    if (c.break102) {
      auto at = o.find("packetization-mode=1;profile-level-id=42001f");
      ASSERT_NE(at, std::string::npos);
      o.replace(at, 44, "packetization-mode=1;profile-level-id=4200 f");
    }
    GLibComplaints complaints;
    auto pc = NewPc();
    ASSERT_TRUE(pc);
    auto track = pc->AddVideoTrack({});
    ASSERT_TRUE(track.has_value());
    auto set = pc->SetRemoteOffer(o);
    if (c.pt == 0) {
      ASSERT_FALSE(set.has_value());
      EXPECT_NE(set.error().Message().find("is not 6 hex digits"), std::string::npos) << set.error().Message();
    } else {
      ASSERT_TRUE(set.has_value()) << set.error().Message();
      auto answer = pc->CreateAnswer();
      ASSERT_TRUE(answer.has_value()) << answer.error().Message();
      EXPECT_NE(answer->find("m=video 9 UDP/TLS/RTP/SAVPF " + std::to_string(c.pt)), std::string::npos) << *answer;
      EXPECT_EQ(answer->find("a=rtpmap:108 "), std::string::npos) << *answer;
      EXPECT_NE(answer->find(std::string("profile-level-id=") + c.profile), std::string::npos) << *answer;
      EXPECT_EQ((*track)->PayloadType(), c.pt);
      EXPECT_EQ((*track)->Profile(), c.profile);
    }
    pc->Close();
    EXPECT_EQ(complaints.Text(), "");
  }
}

// The names of the threads of this process.
std::vector<std::string> ThreadNames() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream f(task.path() / "comm");
    std::string name;
    if (std::getline(f, name)) out.push_back(name);
  }
  return out;
}

// Threads a connection starts for itself (the process's one joiner thread is not one of them).
int ConnectionThreads() {
  int n = 0;
  for (const auto& name : ThreadNames()) n += name == "rtc-teardown" || name == "rtc-watchdog";
  return n;
}

TEST(PeerConnection, CloseInsideCallbacksLeavesNothingRunning) {
  // Each round closes from inside the stack's thread; odd rounds also release the last
  // reference there, so the connection ends on its own teardown thread.
  auto round = [](bool release_inside) {
    std::mutex mu;
    std::shared_ptr<rtc::PeerConnection> owner = NewPc();
    if (!owner) return false;
    auto track = owner->AddVideoTrack({});
    if (!track) return false;
    std::atomic<int> calls{0};
    std::weak_ptr<rtc::PeerConnection> weak = owner;
    owner->OnLocalCandidate([&, weak, release_inside](const rtc::Candidate&) {
      calls++;
      std::shared_ptr<rtc::PeerConnection> pc;
      if (release_inside) {
        std::lock_guard lock(mu);
        pc = std::move(owner);
      } else {
        pc = weak.lock();
      }
      if (pc) pc->Close();
    });
    std::shared_ptr<rtc::PeerConnection> pc;
    {
      std::lock_guard lock(mu);
      pc = owner;
    }
    EXPECT_TRUE(pc->SetRemoteOffer(ChromiumOffer()).has_value());
    auto answer = pc->CreateAnswer();
    EXPECT_TRUE(answer.has_value());
    if (answer) (void)pc->SetLocalAnswer(*answer);
    (void)pc->WaitGatheringComplete(base::Context(), 5s);
    EXPECT_TRUE(testsupport::Eventually([&] { return calls.load() >= 1; }));
    pc.reset();
    track->reset();
    {
      std::lock_guard lock(mu);
      owner.reset();
    }
    // Everything released: the connection's threads are joined or handed to the joiner.
    EXPECT_TRUE(testsupport::Eventually([&] { return ConnectionThreads() == 0 && base::JoinPending() == 0; }))
        << ConnectionThreads() << " threads, " << base::JoinPending() << " to join";
    // The callback that released the last reference may still be returning on the stack's thread.
    EXPECT_TRUE(testsupport::Eventually([&] { return weak.expired(); }));
    EXPECT_EQ(calls.load(), 1);  // nothing was delivered after Close
    return true;
  };
  // One round first: one-time set-up of the stack (its thread pools, the joiner) is not residue.
  ASSERT_TRUE(round(true));
  auto baseline = ThreadNames().size();
  for (int i = 0; i < 16; i++) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(round(i % 2 == 1));
  }
  EXPECT_TRUE(testsupport::Eventually([&] { return ThreadNames().size() <= baseline; }))
      << ThreadNames().size() << " threads, " << baseline << " before";
}

}  // namespace
