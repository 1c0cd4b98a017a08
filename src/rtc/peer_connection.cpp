// The peer connection on GStreamer's webrtcbin, and the handles given to callers.
//
// webrtcbin runs its own signalling thread; RTCP and the key-frame events come on streaming
// threads; a small watchdog thread of ours notices a peer that has gone away without saying
// so. Close from inside a callback cannot stop the stack there (the caller may be one of its
// threads): a teardown thread of the connection finishes it, joined by whoever releases the
// connection last, or by the process's reaper when that is the teardown thread itself.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "base/log.h"
#include "rtc/channel.h"
#include "rtc/gstreamer.h"
#include "base/ticker.h"
#include "rtc/liveness.h"
#include "rtc/rtc.h"
#include "rtc/rtcp.h"
#include "rtc/sdp.h"
#include "base/worker.h"
#include "rtc/video_sender.h"
#include "rtc/audio_sender.h"
#ifdef KV_TURN_TLS
#include "rtc/turn_tls.h"
#include "net/url.h"
#endif

namespace rtc {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kWatchPeriod = std::chrono::milliseconds(250);
constexpr auto kKeyRequestGap = std::chrono::milliseconds(100);

class Core final : public std::enable_shared_from_this<Core> {
 public:
  explicit Core(Config cfg) : cfg_(std::move(cfg)), liveness_(cfg_.deadPeerTimeout) {}
  ~Core();

  base::Status Init();

  // Handlers
  std::mutex fnMu;
  std::function<void(State)> stateFn;
  std::function<void(const Candidate&)> candidateFn;
  std::function<void(std::shared_ptr<DataChannel>)> channelFn;
  std::function<void(const ReceptionReport&)> reportFn;
  std::function<void(KeyFrameReason)> keyFn;
  std::function<void(const std::string&)> audioErrorFn;

  base::Status AddVideo(const VideoOptions& opts);
  base::Status AddAudio(const AudioOptions& opts);
  bool AudioNegotiated() const { return audio_ && audio_->Linked(); }
  base::Status StartAudio() {
    if (*closed_) return base::Fail(ErrClosed);
    if (!audio_) return base::Fail("no audio track");
    return audio_->Start();
  }
  void SetAudioBitrate(int bps) {
    if (audio_) audio_->SetBitrate(bps);
  }
  base::Status SetRemoteOffer(std::string_view sdp);
  base::Result<std::string> CreateAnswer();
  base::Status SetLocalAnswer(std::string_view sdp);
  base::Status WaitGathering(const base::Context& ctx, std::chrono::milliseconds limit);
  std::string LocalDescription() const;
  base::Status AddCandidate(const Candidate& c);
  State Current() const { return state_.load(); }
  void Close();
  base::Status Write(std::span<const uint8_t> au, std::chrono::nanoseconds duration);
  void SetLipSync(bool on) {
    if (video_) video_->SetLipSync(on);
  }

  int PayloadType() const { return video_ ? video_->PayloadType() : 0; }
  std::string profile() const { return video_ ? video_->Profile() : std::string(); }
  uint32_t ssrc() const { return ssrc_; }

 private:
  template <class Fn, class... Args>
  void Call(const Fn& slot, Args&&... args) {
    Fn fn;
    {
      std::lock_guard lock(fnMu);
      fn = slot;
    }
    if (fn && !closed_->load()) {
      CallbackScope scope;
      fn(std::forward<Args>(args)...);
    }
  }

  void Emit(State s, bool fromLayer);
  void PeerLost(const std::string& why);
  void Watch();
  void Teardown();
  void shutChannels();
  void ConnectRtcp();
  // A turns: URL in the stack's form made into a plain TCP relay on a tunnel of this connection.
  base::Result<std::string> TlsRelayUrl(const std::string& stackUrl);
  void KeyRequest(KeyFrameReason why);

  static void GstState(GObject*, GParamSpec*, gpointer data);
  static void GstGathering(GObject*, GParamSpec*, gpointer data);
  static void GstCandidate(GstElement*, guint mline, gchar* candidate, gpointer data);
  static void GstChannel(GstElement*, GstWebRTCDataChannel* ch, gpointer data);
  static void GstRtcp(GObject* session, GstBuffer* buffer, gpointer data);
  static GstBusSyncReply GstBusMessage(GstBus*, GstMessage* msg, gpointer data);

  const Config cfg_;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;  // owned by the pipeline
  std::unique_ptr<VideoSender> video_;  // set by AddVideo, before any track handle exists
  std::unique_ptr<AudioSender> audio_;  // set by AddAudio, likewise
  std::vector<GObject*> rtpSessions_;
  std::vector<std::shared_ptr<Channel>> channels_;

  mutable std::mutex mu_;  // guards the fields below and the pipeline objects above
  std::condition_variable_any cv_;
  VideoOptions videoOpts_;
  std::string remoteSdp_, localSdp_;
  bool gathered_ = false;
  bool tornDown_ = false;
  std::string busError_;

  uint32_t ssrc_ = 0;
  uint32_t audioSsrc_ = 0;
  std::atomic<bool> audioFailed_{false};
  std::atomic<State> state_{State::New};
  // Shared with the data channels, which may outlive the connection.
  const std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> lost_{false};
  std::atomic<int64_t> lastKeyNs_{0};
  Liveness liveness_;
  base::Ticker watchdog_;

  std::mutex threadMu_;
  std::thread teardown_;  // started by a Close from inside a callback
#ifdef KV_TURN_TLS
  std::vector<std::unique_ptr<TurnTlsTunnel>> tunnels_;  // one per turns: server, set by Init
#endif
};

Core::~Core() {
  std::thread teardown;
  {
    std::lock_guard lock(threadMu_);
    teardown = std::move(teardown_);
  }
  if (teardown.joinable()) {
    // The teardown thread holds the connection until its end: when it releases it last, this
    // runs on it and it cannot join itself.
    if (teardown.get_id() == std::this_thread::get_id()) {
      base::JoinElsewhere(std::move(teardown));
    } else {
      teardown.join();
    }
  }
  if (pipeline_) gst_object_unref(pipeline_);
  video_.reset();  // its probes belonged to the pipeline's elements
  audio_.reset();
}

base::Result<std::string> Core::TlsRelayUrl(const std::string& stackUrl) {
#ifdef KV_TURN_TLS
  // "turns://user:pass@host:port?query", user and password escaped (no bare "@" in them).
  auto u = net::ParseURL(stackUrl);
  if (!u) return base::Fail(u.error());
  if (u->userinfo.empty()) return base::Fail("no user name");
  const std::string port = u->port.empty() ? "5349" : u->port;
  auto tunnel = TurnTlsTunnel::Start(u->Hostname(), port);
  if (!tunnel) return base::Fail(tunnel.error());
  const uint16_t local = (*tunnel)->Port();
  tunnels_.push_back(std::move(*tunnel));
  return base::Format("turn://%s@127.0.0.1:%u?transport=tcp", u->userinfo.c_str(), unsigned(local));
#else
  (void)stackUrl;
  return base::Fail("this build has no TLS for TURN");
#endif
}

base::Status Core::Init() {
  InitGstreamer();
  pipeline_ = gst_pipeline_new(nullptr);
  webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
  if (pipeline_ == nullptr || webrtc_ == nullptr) {
    if (webrtc_) gst_object_unref(webrtc_);
    webrtc_ = nullptr;
    return base::Fail("webrtcbin is not available");
  }
  gst_object_ref_sink(pipeline_);
  gst_bin_add(GST_BIN(pipeline_), webrtc_);
  g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  if (!UseCaptureTimeInReports(webrtc_)) base::Log("rtc: sender reports keep the stack's timing: sound and picture may drift apart");

  ConfigureIceAgent(webrtc_);
  bool haveStun = false;
  for (const auto& server : cfg_.iceServers) {
    for (const auto& url : server.urls) {
      auto stackUrl = sdp::StackIceUrl(url, server.username, server.credential);
      if (!stackUrl) continue;
      if (stackUrl->starts_with("stun://")) {
        if (!haveStun) g_object_set(webrtc_, "stun-server", stackUrl->c_str(), nullptr);
        haveStun = true;
      } else {
        gboolean ok = FALSE;
        if (stackUrl->starts_with("turns://")) {
          // webrtcbin hands turns: to libnice as TURN over TLS, which libnice (RFC 5245 mode)
          // carries as plain TURN over TCP, with no TLS at all. The stack gets a plain TCP
          // relay on 127.0.0.1 instead, and a tunnel of ours carries it over TLS.
          auto plain = TlsRelayUrl(*stackUrl);
          if (!plain) {
            base::Logf("rtc: TURN server %s left out: %s", url.c_str(), plain.error().Message().c_str());
            continue;
          }
          stackUrl = *plain;
        }
        g_signal_emit_by_name(webrtc_, "add-turn-server", stackUrl->c_str(), &ok);
        if (!ok) base::Logf("rtc: TURN server %s refused", url.c_str());
      }
    }
  }

  g_signal_connect(webrtc_, "notify::connection-state", G_CALLBACK(&Core::GstState), this);
  g_signal_connect(webrtc_, "notify::ice-gathering-state", G_CALLBACK(&Core::GstGathering), this);
  g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(&Core::GstCandidate), this);
  g_signal_connect(webrtc_, "on-data-channel", G_CALLBACK(&Core::GstChannel), this);

  // Every message of the bus is looked at where it is posted and dropped: nobody pops the bus,
  // so a queue would only grow.
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
  gst_bus_set_sync_handler(bus, &Core::GstBusMessage, this, nullptr);
  gst_object_unref(bus);

  std::random_device rd;
  ssrc_ = (static_cast<uint32_t>(rd()) | 1u);
  do {
    audioSsrc_ = (static_cast<uint32_t>(rd()) | 1u);
  } while (audioSsrc_ == ssrc_);

  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return base::Fail("start the WebRTC pipeline");
  }
  watchdog_.Start(
      kWatchPeriod,
      [this] {
        Watch();
        return true;
      },
      "rtc-watchdog");
  return {};
}

base::Status Core::AddVideo(const VideoOptions& opts) {
  std::lock_guard lock(mu_);
  if (video_) return base::Fail("the video track exists already");
  if (!remoteSdp_.empty()) return base::Fail("add the video track before the offer");
  videoOpts_ = opts;
  video_ = std::make_unique<VideoSender>(pipeline_, webrtc_, ssrc_,
                                         [this] { KeyRequest(KeyFrameReason::Upstream); });
  return {};
}

base::Status Core::AddAudio(const AudioOptions& opts) {
  std::lock_guard lock(mu_);
  if (audio_) return base::Fail("the audio track exists already");
  if (!remoteSdp_.empty()) return base::Fail("add the audio track before the offer");
  audio_ = std::make_unique<AudioSender>(pipeline_, webrtc_, audioSsrc_, opts);
  return {};
}

base::Status Core::SetRemoteOffer(std::string_view text) {
  if (*closed_) return base::Fail(ErrClosed);
  GstSDPMessage* msg = nullptr;
  gst_sdp_message_new(&msg);
  std::string owned(text);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(owned.data()), owned.size(), msg) != GST_SDP_OK ||
      gst_sdp_message_medias_len(msg) == 0) {
    gst_sdp_message_free(msg);
    return base::Fail("the offer is not valid SDP");
  }
  VideoSender* video = nullptr;
  AudioSender* audio = nullptr;
  VideoOptions opts;
  {
    std::lock_guard lock(mu_);
    if (!remoteSdp_.empty()) {
      gst_sdp_message_free(msg);
      return base::Fail("an offer was set already");
    }
    remoteSdp_ = owned;
    video = video_.get();
    audio = audio_.get();
    opts = videoOpts_;
  }

  if (video != nullptr) {
    auto fmt = sdp::ChooseH264(owned, opts.high);
    base::Status linked = fmt ? video->Link(*fmt, opts) : base::Status(base::Fail(fmt.error()));
    if (!linked) {
      gst_sdp_message_free(msg);
      return linked;
    }
  }

  if (audio != nullptr) {
    // Sound is an extra: when it cannot be linked the picture still goes.
    if (auto linked = audio->Link(sdp::ChooseOpus(owned)); !linked) {
      base::Logf("rtc: no audio track: %s", linked.error().Message().c_str());
    }
  }

  GstWebRTCSessionDescription* offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, msg);
  Reply reply;
  g_signal_emit_by_name(webrtc_, "set-remote-description", offer, reply.get());
  gst_webrtc_session_description_free(offer);
  auto r = reply.Wait(*closed_);
  if (!r) return base::Fail(r.error());
  return {};
}

base::Result<std::string> Core::CreateAnswer() {
  if (*closed_) return base::Fail(ErrClosed);
  Reply reply;
  g_signal_emit_by_name(webrtc_, "create-answer", nullptr, reply.get());
  auto r = reply.Wait(*closed_);
  if (!r) return base::Fail(r.error());
  GstWebRTCSessionDescription* answer = nullptr;
  if (*r == nullptr || !gst_structure_get(*r, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr) ||
      answer == nullptr) {
    return base::Fail("no answer was made");
  }
  std::string text = SdpText(answer);
  gst_webrtc_session_description_free(answer);
  return text;
}

base::Status Core::SetLocalAnswer(std::string_view text) {
  if (*closed_) return base::Fail(ErrClosed);
  GstSDPMessage* msg = nullptr;
  gst_sdp_message_new(&msg);
  std::string owned(text);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(owned.data()), owned.size(), msg) != GST_SDP_OK) {
    gst_sdp_message_free(msg);
    return base::Fail("the answer is not valid SDP");
  }
  {
    std::lock_guard lock(mu_);
    localSdp_ = owned;  // candidates name their m-line by index; the mids come from here
  }
  GstWebRTCSessionDescription* answer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, msg);
  Reply reply;
  g_signal_emit_by_name(webrtc_, "set-local-description", answer, reply.get());
  gst_webrtc_session_description_free(answer);
  auto r = reply.Wait(*closed_);
  if (!r) return base::Fail(r.error());
  ConnectRtcp();
  return {};
}

void Core::ConnectRtcp() {
  GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin");
  if (rtpbin == nullptr) {
    base::Log("rtc: no rtpbin inside webrtcbin: receiver reports are not read");
    return;
  }
  // With max-bundle one session carries everything; its id is the bundle's first m-line.
  for (guint id = 0; id < 8; id++) {
    GObject* session = nullptr;
    g_signal_emit_by_name(rtpbin, "get-internal-session", id, &session);
    if (session == nullptr) continue;
    std::lock_guard lock(mu_);
    bool known = false;
    for (auto* s : rtpSessions_) known = known || s == session;
    if (known || tornDown_) {
      g_object_unref(session);
      continue;
    }
    g_signal_connect(session, "on-receiving-rtcp", G_CALLBACK(&Core::GstRtcp), this);
    rtpSessions_.push_back(session);
  }
  gst_object_unref(rtpbin);
}

base::Status Core::WaitGathering(const base::Context& ctx, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  bool done = cv_.wait_for(lock, ctx.Token(), limit, [&] { return gathered_ || closed_->load(); });
  if (*closed_) return base::Fail(ErrClosed);
  if (done) return {};
  if (ctx.Done()) return base::Fail(ctx.Err());
  return base::Fail(ErrGatheringTimeout);
}

std::string Core::LocalDescription() const {
  std::string fallback;
  {
    std::lock_guard lock(mu_);
    if (tornDown_) return localSdp_;
    fallback = localSdp_;
  }
  GstWebRTCSessionDescription* desc = nullptr;
  g_object_get(webrtc_, "local-description", &desc, nullptr);
  if (desc == nullptr) return fallback;
  std::string text = SdpText(desc);
  gst_webrtc_session_description_free(desc);
  return text;
}

base::Status Core::AddCandidate(const Candidate& c) {
  if (*closed_) return base::Fail(ErrClosed);
  std::string line = c.candidate;
  if (line.starts_with("a=")) line.erase(0, 2);
  if (line.empty()) return {};  // end of candidates
  int mline = c.sdpMlineIndex;
  {
    std::lock_guard lock(mu_);
    if (remoteSdp_.empty()) return base::Fail("a candidate before the offer");
    if (!c.sdpMid.empty()) {
      for (int i = 0; i < 64; i++) {
        auto mid = sdp::MidOf(remoteSdp_, i);
        if (mid == c.sdpMid) {
          mline = i;
          break;
        }
      }
    }
  }
  if (mline < 0) return base::Fail("a candidate without its m-line");
  g_signal_emit_by_name(webrtc_, "add-ice-candidate", static_cast<guint>(mline), line.c_str());
  return {};
}

base::Status Core::Write(std::span<const uint8_t> au, std::chrono::nanoseconds duration) {
  if (*closed_) return base::Fail(ErrClosed);
  if (!video_) return base::Fail("the video track is not negotiated");
  return video_->Write(au, duration);
}

void Core::Emit(State s, bool fromLayer) {
  if (*closed_) return;
  if (lost_ && !fromLayer) return;  // the layer reported "failed": the stack's view no longer counts
  State old = state_.exchange(s);
  if (old == s) return;
  if (s == State::Connected) liveness_.Heard();
  Call(stateFn, s);
}

void Core::PeerLost(const std::string& why) {
  if (*closed_ || lost_.exchange(true)) return;
  base::Logf("rtc: peer lost: %s", why.c_str());
  Emit(State::Failed, true);
}

// Runs on the watchdog, which the teardown stops before it stops the pipeline. No lock of ours
// is held while webrtcbin is asked: its own lock may be held around its signals.
void Core::Watch() {
  CallbackScope scope;  // what this thread calls counts as a callback: Close must not join it
  Liveness::Facts facts;
  facts.closed = closed_->load();
  facts.reported = lost_.load();
  facts.state = state_.load();
  {
    std::lock_guard lock(mu_);
    facts.stackError = busError_;
  }
  if (auto why = liveness_.Check(facts, [this] { return AnyDtlsTransportGone(webrtc_); })) PeerLost(*why);
}

void Core::KeyRequest(KeyFrameReason why) {
  // A picture-loss indication also reaches appsrc as an upstream event: one request suffices.
  auto now = Clock::now().time_since_epoch().count();
  auto last = lastKeyNs_.load();
  if (last != 0 && now - last < std::chrono::nanoseconds(kKeyRequestGap).count()) return;
  lastKeyNs_.store(now);
  Call(keyFn, why);
}

void Core::GstState(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<Core*>(data);
  GstWebRTCPeerConnectionState st = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(self->webrtc_, "connection-state", &st, nullptr);
  State s = State::New;
  switch (st) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: s = State::New; break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: s = State::Connecting; break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: s = State::Connected; break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: s = State::Disconnected; break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: s = State::Failed; break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: s = State::Closed; break;
  }
  self->Emit(s, false);
}

void Core::GstGathering(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<Core*>(data);
  GstWebRTCICEGatheringState st = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(self->webrtc_, "ice-gathering-state", &st, nullptr);
  if (st != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  std::lock_guard lock(self->mu_);
  self->gathered_ = true;
  self->cv_.notify_all();
}

void Core::GstCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  auto* self = static_cast<Core*>(data);
  if (candidate == nullptr || *candidate == 0) return;
  Candidate c;
  c.candidate = candidate;
  if (c.candidate.starts_with("a=")) c.candidate.erase(0, 2);
  c.sdpMlineIndex = static_cast<int>(mline);
  {
    std::lock_guard lock(self->mu_);
    c.sdpMid = sdp::MidOf(self->localSdp_, c.sdpMlineIndex);
    c.usernameFragment = sdp::UfragOf(self->localSdp_, c.sdpMlineIndex);
  }
  self->Call(self->candidateFn, c);
}

void Core::GstChannel(GstElement*, GstWebRTCDataChannel* ch, gpointer data) {
  auto* self = static_cast<Core*>(data);
  if (*self->closed_) return;
  auto channel = std::make_shared<Channel>(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(ch)), self->closed_);
  channel->Attach();
  {
    std::lock_guard lock(self->mu_);
    if (self->tornDown_) return;
    self->channels_.push_back(channel);
  }
  self->Call(self->channelFn, std::shared_ptr<DataChannel>(channel));
  channel->DeliverOpenIfOpen();
}

void Core::GstRtcp(GObject*, GstBuffer* buffer, gpointer data) {
  auto* self = static_cast<Core*>(data);
  if (*self->closed_) return;
  self->liveness_.Heard();
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
  auto parsed = rtcp::Parse(std::span<const uint8_t>(map.data, map.size), self->ssrc_);
  gst_buffer_unmap(buffer, &map);
  for (const auto& r : parsed.reports) self->Call(self->reportFn, r);
  if (parsed.fullIntra) {
    self->KeyRequest(KeyFrameReason::FullIntra);
  } else if (parsed.pictureLoss) {
    self->KeyRequest(KeyFrameReason::PictureLoss);
  }
}

GstBusSyncReply Core::GstBusMessage(GstBus*, GstMessage* msg, gpointer data) {
  auto* self = static_cast<Core*>(data);
  if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR && self->audio_ && self->audio_->Owns(GST_MESSAGE_SRC(msg))) {
    // The sound's own failure (no sound server, the device went away) ends only the sound.
    GError* err = nullptr;
    gst_message_parse_error(msg, &err, nullptr);
    std::string text = err ? err->message : "error";
    if (err) g_error_free(err);
    if (!self->audioFailed_.exchange(true)) self->Call(self->audioErrorFn, text);
  } else if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
    GError* err = nullptr;
    gst_message_parse_error(msg, &err, nullptr);
    std::string text = base::Format("%s: %s", GST_OBJECT_NAME(GST_MESSAGE_SRC(msg)), err ? err->message : "error");
    if (err) g_error_free(err);
    std::lock_guard lock(self->mu_);
    if (self->busError_.empty()) self->busError_ = text;
  }
  gst_message_unref(msg);  // a sync handler that drops a message releases it
  return GST_BUS_DROP;
}

void Core::Close() {
  if (closed_->exchange(true)) {
    if (InCallback()) return;
    // A Close from a callback may have left the teardown to a thread: join it, so that nothing
    // of the connection runs once this returns.
    std::thread teardown;
    {
      std::lock_guard lock(threadMu_);
      if (teardown_.joinable() && teardown_.get_id() != std::this_thread::get_id()) teardown = std::move(teardown_);
    }
    if (teardown.joinable()) teardown.join();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return tornDown_; });
    return;
  }
  {
    std::lock_guard lock(mu_);
    cv_.notify_all();  // ends waits for gathering
  }
  if (InCallback()) {
    // This may be a thread the teardown has to wait for: a thread of ours finishes it. It
    // holds the connection until its end.
    std::lock_guard lock(threadMu_);
    teardown_ = std::thread([self = shared_from_this()] {
      base::NameThisThread("rtc-teardown");
      self->Teardown();
    });
    return;
  }
  Teardown();
}

// The other side learns that the session ended from its channels' closing (on a LAN there is
// no other word of it): close the open ones and give the handshake a round trip to finish
// before the pipeline stops, bounded for a peer that has gone.
void Core::shutChannels() {
  constexpr auto kShutdownWait = std::chrono::seconds(1);
  std::vector<std::shared_ptr<Channel>> open;
  {
    std::lock_guard lock(mu_);
    open = channels_;
  }
  // Outside the lock: the stack's own threads may need it meanwhile.
  std::erase_if(open, [](const auto& ch) { return !ch->BeginShutdown(); });
  const auto deadline = std::chrono::steady_clock::now() + kShutdownWait;
  while (!open.empty() && std::chrono::steady_clock::now() < deadline) {
    std::erase_if(open, [](const auto& ch) { return ch->ShutDown(); });
    if (!open.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Core::Teardown() {
  watchdog_.Stop();
  if (pipeline_ == nullptr || webrtc_ == nullptr) {
    state_.store(State::Closed);
    std::lock_guard lock(mu_);
    tornDown_ = true;
    cv_.notify_all();
    return;
  }
  shutChannels();
  gst_element_set_state(pipeline_, GST_STATE_NULL);
#ifdef KV_TURN_TLS
  for (auto& t : tunnels_) t->Close();
#endif
  if (video_) video_->Stop();
  if (audio_) audio_->Stop();
  std::vector<std::shared_ptr<Channel>> channels;
  std::vector<GObject*> sessions;
  {
    std::lock_guard lock(mu_);
    channels.swap(channels_);
    sessions.swap(rtpSessions_);
  }
  for (auto& ch : channels) ch->Detach();
  for (auto* s : sessions) {
    g_signal_handlers_disconnect_by_data(s, this);
    g_object_unref(s);
  }
  g_signal_handlers_disconnect_by_data(webrtc_, this);
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
  gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
  gst_object_unref(bus);
  state_.store(State::Closed);
  {
    std::lock_guard lock(mu_);
    // The local description stays readable after the end.
    tornDown_ = true;
    cv_.notify_all();
  }
}

// ---------------------------------------------------------------------------------------------
// Handles

class Track final : public VideoTrack {
 public:
  explicit Track(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  base::Status WriteSample(std::span<const uint8_t> au, std::chrono::nanoseconds duration) override {
    return core_->Write(au, duration);
  }
  int PayloadType() const override { return core_->PayloadType(); }
  std::string Profile() const override { return core_->profile(); }
  uint32_t Ssrc() const override { return core_->ssrc(); }
  void SetLipSync(bool on) override { core_->SetLipSync(on); }

 private:
  std::shared_ptr<Core> core_;
};

class Sound final : public AudioTrack {
 public:
  explicit Sound(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  bool Negotiated() const override { return core_->AudioNegotiated(); }
  base::Status Start() override { return core_->StartAudio(); }
  void SetBitrate(int bps) override { core_->SetAudioBitrate(bps); }

 private:
  std::shared_ptr<Core> core_;
};

class Pc final : public PeerConnection {
 public:
  explicit Pc(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~Pc() override { core_->Close(); }

  base::Result<std::shared_ptr<VideoTrack>> AddVideoTrack(const VideoOptions& opts) override {
    if (auto st = core_->AddVideo(opts); !st) return base::Fail(st.error());
    return std::make_shared<Track>(core_);
  }
  base::Result<std::shared_ptr<AudioTrack>> AddAudioTrack(const AudioOptions& opts) override {
    if (auto st = core_->AddAudio(opts); !st) return base::Fail(st.error());
    return std::make_shared<Sound>(core_);
  }
  void OnAudioError(std::function<void(const std::string&)> fn) override { Set(core_->audioErrorFn, std::move(fn)); }
  void OnStateChange(std::function<void(State)> fn) override { Set(core_->stateFn, std::move(fn)); }
  void OnLocalCandidate(std::function<void(const Candidate&)> fn) override { Set(core_->candidateFn, std::move(fn)); }
  void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn) override {
    Set(core_->channelFn, std::move(fn));
  }
  void OnReceptionReport(std::function<void(const ReceptionReport&)> fn) override {
    Set(core_->reportFn, std::move(fn));
  }
  void OnKeyFrameRequest(std::function<void(KeyFrameReason)> fn) override { Set(core_->keyFn, std::move(fn)); }

  base::Status SetRemoteOffer(std::string_view sdp) override { return core_->SetRemoteOffer(sdp); }
  base::Result<std::string> CreateAnswer() override { return core_->CreateAnswer(); }
  base::Status SetLocalAnswer(std::string_view sdp) override { return core_->SetLocalAnswer(sdp); }
  base::Status WaitGatheringComplete(const base::Context& ctx, std::chrono::milliseconds limit) override {
    return core_->WaitGathering(ctx, limit);
  }
  std::string LocalDescription() const override { return core_->LocalDescription(); }
  base::Status AddCandidate(const Candidate& c) override { return core_->AddCandidate(c); }
  State CurrentState() const override { return core_->Current(); }
  void Close() override { core_->Close(); }

 private:
  template <class Fn>
  void Set(Fn& slot, Fn fn) {
    std::lock_guard lock(core_->fnMu);
    slot = std::move(fn);
  }
  std::shared_ptr<Core> core_;
};

}  // namespace

base::Result<std::shared_ptr<PeerConnection>> PeerConnection::Create(const Config& config) {
  auto core = std::make_shared<Core>(config);
  if (auto st = core->Init(); !st) {
    core->Close();
    return base::Fail(st.error());
  }
  return std::shared_ptr<PeerConnection>(std::make_shared<Pc>(std::move(core)));
}

}  // namespace rtc
