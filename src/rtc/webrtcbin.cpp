// The WebRTC layer on GStreamer's webrtcbin.
//
// Pipeline: appsrc (H.264 byte-stream, one access unit per buffer) → rtph264pay → capsfilter
// (payload type and SSRC) → webrtcbin. webrtcbin runs its own signalling thread; RTCP and the
// key-frame events come on streaming threads; a small watchdog thread of ours notices a peer
// that has gone away without saying so (webrtcbin itself stays "connected" then).
#define GST_USE_UNSTABLE_API 1

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>
#include <nice/interfaces.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "base/log.h"
#include "rtc/plugins.h"
#include "rtc/rtc.h"

namespace rtc {

const base::Error ErrClosed = base::Error::Sentinel("the connection is closed");
const base::Error ErrGatheringTimeout = base::Error::Sentinel("ICE gathering timed out");

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPromiseLimit = std::chrono::seconds(10);

// Set while the layer runs a user callback on this thread: Close then must not wait for the
// stack's threads (it may be one of them).
thread_local int tl_callback_depth = 0;
struct CallbackScope {
  CallbackScope() { tl_callback_depth++; }
  ~CallbackScope() { tl_callback_depth--; }
};

void InitGstreamer() {
  static std::once_flag once;
  std::call_once(once, [] {
    gst_init(nullptr, nullptr);
    RegisterStaticPlugins();
  });
}

bool HasProperty(gpointer obj, const char* name) {
  return g_object_class_find_property(G_OBJECT_GET_CLASS(obj), name) != nullptr;
}

// The ICE agent skips loopback interfaces, and with nothing else it gathers nothing and never
// completes. A host whose only network is loopback (an isolated test network, a machine
// without a network) still answers on loopback then.
void UseLoopbackWhenAlone(NiceAgent* agent) {
  GList* ips = nice_interfaces_get_local_ips(FALSE);
  bool alone = ips == nullptr;
  g_list_free_full(ips, g_free);
  if (!alone) return;
  for (const char* ip : {"127.0.0.1", "::1"}) {
    NiceAddress addr;
    nice_address_init(&addr);
    if (nice_address_set_from_string(&addr, ip)) nice_agent_add_local_address(agent, &addr);
  }
}

// ",profile=...,level=..." of a profile-level-id ("42e01f": constrained baseline, level 3.1).
std::string CapsProfileLevel(const std::string& plid) {
  if (plid.size() != 6) return {};
  unsigned v = static_cast<unsigned>(std::stoul(plid, nullptr, 16));
  unsigned idc = v >> 16, iop = (v >> 8) & 0xFF, level = v & 0xFF;
  const char* profile = nullptr;
  switch (idc) {
    case 0x42: profile = (iop & 0x40) ? "constrained-baseline" : "baseline"; break;
    case 0x4d: profile = "main"; break;
    case 0x58: profile = "extended"; break;
    case 0x64: profile = (iop & 0x0C) == 0x0C ? "constrained-high" : "high"; break;
    default: return {};
  }
  std::string lv = level % 10 == 0 ? std::to_string(level / 10) : base::Format("%u.%u", level / 10, level % 10);
  if (level == 11 && idc == 0x42 && (iop & 0x10)) lv = "1b";
  return base::Format(",profile=%s,level=(string)%s", profile, lv.c_str());
}

std::string SdpText(const GstWebRTCSessionDescription* desc) {
  if (desc == nullptr || desc->sdp == nullptr) return {};
  gchar* text = gst_sdp_message_as_text(desc->sdp);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// One promise of webrtcbin, awaited with a time limit.
class Reply {
 public:
  Reply() : promise_(gst_promise_new_with_change_func(&Reply::Changed, new std::shared_ptr<State>(state_), &Reply::Free)) {}
  ~Reply() { gst_promise_unref(promise_); }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  GstPromise* get() const { return promise_; }

  // The reply structure (owned by the promise), or an error.
  base::Result<const GstStructure*> Wait(const std::atomic<bool>& closed) {
    std::unique_lock lock(state_->mu);
    auto deadline = Clock::now() + kPromiseLimit;
    while (!state_->done) {
      if (closed.load()) return base::Fail(ErrClosed);
      if (state_->cv.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(100))) ==
              std::cv_status::timeout &&
          Clock::now() >= deadline) {
        gst_promise_interrupt(promise_);
        return base::Fail("the WebRTC stack did not answer");
      }
    }
    lock.unlock();
    if (gst_promise_wait(promise_) != GST_PROMISE_RESULT_REPLIED) return base::Fail("the WebRTC stack gave no reply");
    const GstStructure* s = gst_promise_get_reply(promise_);
    if (s != nullptr && gst_structure_has_field(s, "error")) {
      GError* err = nullptr;
      gst_structure_get(s, "error", G_TYPE_ERROR, &err, nullptr);
      std::string text = err ? err->message : "unknown error";
      if (err) g_error_free(err);
      return base::Fail(text);
    }
    return s;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  static void Changed(GstPromise*, gpointer data) {
    auto& st = *static_cast<std::shared_ptr<State>*>(data);
    std::lock_guard lock(st->mu);
    st->done = true;
    st->cv.notify_all();
  }
  static void Free(gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); }

  std::shared_ptr<State> state_ = std::make_shared<State>();
  GstPromise* promise_;
};

class Core;

// ---------------------------------------------------------------------------------------------
// Data channels

class Channel final : public DataChannel {
 public:
  Channel(GstWebRTCDataChannel* ch, std::weak_ptr<Core> core) : ch_(ch), core_(std::move(core)) {
    gchar* label = nullptr;
    g_object_get(ch_, "label", &label, nullptr);
    label_ = label ? label : "";
    g_free(label);
  }
  ~Channel() override {
    Detach();
    gst_object_unref(ch_);
  }

  void Attach() {
    g_signal_connect(ch_, "on-open", G_CALLBACK(&Channel::GstOpen), this);
    g_signal_connect(ch_, "on-close", G_CALLBACK(&Channel::GstClose), this);
    g_signal_connect(ch_, "on-message-string", G_CALLBACK(&Channel::GstText), this);
    g_signal_connect(ch_, "on-message-data", G_CALLBACK(&Channel::GstData), this);
    g_signal_connect(ch_, "on-buffered-amount-low", G_CALLBACK(&Channel::GstLow), this);
  }
  // After the pipeline has stopped: no more callbacks, sends fail.
  void Detach() {
    std::lock_guard lock(mu_);
    if (detached_.exchange(true)) return;
    g_signal_handlers_disconnect_by_data(ch_, this);
  }

  std::string Label() const override { return label_; }
  bool IsOpen() const override {
    if (Gone()) return false;
    GstWebRTCDataChannelState st = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(ch_, "ready-state", &st, nullptr);
    return st == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
  }

  void OnOpen(std::function<void()> fn) override { Set(open_fn_, std::move(fn)); }
  void OnClose(std::function<void()> fn) override { Set(close_fn_, std::move(fn)); }
  void OnText(std::function<void(std::string_view)> fn) override { Set(text_fn_, std::move(fn)); }
  void OnBinary(std::function<void(std::span<const uint8_t>)> fn) override { Set(binary_fn_, std::move(fn)); }
  void OnBufferedAmountLow(std::function<void()> fn) override { Set(low_fn_, std::move(fn)); }

  base::Status SendText(std::string_view text) override {
    if (!IsOpen()) return base::Fail(ErrClosed);
    std::string s(text);
    GError* err = nullptr;
    if (!gst_webrtc_data_channel_send_string_full(ch_, s.c_str(), &err)) return Failed(err);
    return {};
  }
  base::Status SendBinary(std::span<const uint8_t> data) override {
    if (!IsOpen()) return base::Fail(ErrClosed);
    GBytes* bytes = g_bytes_new(data.data(), data.size());
    GError* err = nullptr;
    bool ok = gst_webrtc_data_channel_send_data_full(ch_, bytes, &err);
    g_bytes_unref(bytes);
    if (!ok) return Failed(err);
    return {};
  }
  uint64_t BufferedAmount() const override {
    guint64 n = 0;
    g_object_get(ch_, "buffered-amount", &n, nullptr);
    return n;
  }
  void SetBufferedAmountLowThreshold(uint64_t bytes) override {
    g_object_set(ch_, "buffered-amount-low-threshold", static_cast<guint64>(bytes), nullptr);
  }
  void Close() override {
    if (Gone()) return;
    gst_webrtc_data_channel_close(ch_);
  }

  // Open may have happened before the owner attached its handlers.
  void DeliverOpenIfOpen() {
    if (IsOpen()) DeliverOpen();
  }

 private:
  template <class Fn>
  void Set(Fn& slot, Fn fn) {
    std::lock_guard lock(mu_);
    slot = std::move(fn);
  }
  template <class Fn>
  Fn Get(const Fn& slot) {
    std::lock_guard lock(mu_);
    return detached_ ? Fn() : slot;
  }
  bool Gone() const;
  base::Status Failed(GError* err) {
    std::string text = err ? err->message : "send failed";
    if (err) g_error_free(err);
    if (!IsOpen()) return base::Fail(ErrClosed);
    return base::Fail(text);
  }

  void DeliverOpen() {
    if (open_done_.exchange(true) || Gone()) return;
    if (auto fn = Get(open_fn_)) {
      CallbackScope scope;
      fn();
    }
  }

  static void GstOpen(GstWebRTCDataChannel*, gpointer self) { static_cast<Channel*>(self)->DeliverOpen(); }
  static void GstClose(GstWebRTCDataChannel*, gpointer data) {
    auto* self = static_cast<Channel*>(data);
    if (self->close_done_.exchange(true) || self->Gone()) return;
    if (auto fn = self->Get(self->close_fn_)) {
      CallbackScope scope;
      fn();
    }
  }
  static void GstText(GstWebRTCDataChannel*, gchar* str, gpointer data);
  static void GstData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data);
  static void GstLow(GstWebRTCDataChannel*, gpointer data) {
    auto* self = static_cast<Channel*>(data);
    if (self->Gone()) return;
    if (auto fn = self->Get(self->low_fn_)) {
      CallbackScope scope;
      fn();
    }
  }

  GstWebRTCDataChannel* ch_;
  std::weak_ptr<Core> core_;
  std::string label_;
  mutable std::mutex mu_;
  std::atomic<bool> detached_{false};
  std::atomic<bool> open_done_{false};
  std::atomic<bool> close_done_{false};
  std::function<void()> open_fn_, close_fn_, low_fn_;
  std::function<void(std::string_view)> text_fn_;
  std::function<void(std::span<const uint8_t>)> binary_fn_;
};

// ---------------------------------------------------------------------------------------------
// The peer connection

class Core final : public std::enable_shared_from_this<Core> {
 public:
  explicit Core(Config cfg) : cfg_(std::move(cfg)) {}
  ~Core() {
    if (pipeline_) gst_object_unref(pipeline_);
  }

  base::Status Init();

  // Handlers
  std::mutex fn_mu;
  std::function<void(State)> state_fn;
  std::function<void(const Candidate&)> candidate_fn;
  std::function<void(std::shared_ptr<DataChannel>)> channel_fn;
  std::function<void(const ReceptionReport&)> report_fn;
  std::function<void(KeyFrameReason)> key_fn;

  base::Status AddVideo(const VideoOptions& opts);
  base::Status SetRemoteOffer(std::string_view sdp);
  base::Result<std::string> CreateAnswer();
  base::Status SetLocalAnswer(std::string_view sdp);
  base::Status WaitGathering(const base::Context& ctx, std::chrono::milliseconds limit);
  std::string LocalDescription() const;
  base::Status AddCandidate(const Candidate& c);
  State Current() const { return state_.load(); }
  void Close();
  base::Status Write(std::span<const uint8_t> au, std::chrono::nanoseconds duration);

  bool closed() const { return closed_.load(); }
  int payload_type() const { return video_pt_.load(); }
  std::string profile() const {
    std::lock_guard lock(mu_);
    return video_profile_;
  }
  uint32_t ssrc() const { return ssrc_; }

 private:
  template <class Fn, class... Args>
  void Call(const Fn& slot, Args&&... args) {
    Fn fn;
    {
      std::lock_guard lock(fn_mu);
      fn = slot;
    }
    if (fn && !closed_.load()) {
      CallbackScope scope;
      fn(std::forward<Args>(args)...);
    }
  }

  void Emit(State s, bool from_layer);
  void PeerLost(const std::string& why);
  void Watch(std::stop_token stop);
  void Teardown();
  void ConnectRtcp();
  bool DtlsGone();

  static void GstState(GObject*, GParamSpec*, gpointer data);
  static void GstGathering(GObject*, GParamSpec*, gpointer data);
  static void GstCandidate(GstElement*, guint mline, gchar* candidate, gpointer data);
  static void GstChannel(GstElement*, GstWebRTCDataChannel* ch, gpointer data);
  static void GstRtcp(GObject* session, GstBuffer* buffer, gpointer data);
  static GstBusSyncReply GstBusMessage(GstBus*, GstMessage* msg, gpointer data);
  static GstPadProbeReturn GstUpstream(GstPad*, GstPadProbeInfo* info, gpointer data);
  static GstPadProbeReturn GstPayCaps(GstPad*, GstPadProbeInfo* info, gpointer data);

  void KeyRequest(KeyFrameReason why);
  void Activity() { last_activity_ns_.store(Clock::now().time_since_epoch().count()); }

  const Config cfg_;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;  // owned by the pipeline
  GstElement* appsrc_ = nullptr;  // owned by the pipeline
  std::vector<GObject*> rtp_sessions_;
  std::vector<std::shared_ptr<Channel>> channels_;

  mutable std::mutex mu_;  // guards the fields below and the pipeline objects above
  std::condition_variable_any cv_;
  bool want_video_ = false;
  VideoOptions video_opts_;
  std::string video_profile_;
  std::string remote_sdp_, local_sdp_;
  bool gathered_ = false;
  bool torn_down_ = false;

  std::atomic<int> video_pt_{0};
  uint32_t ssrc_ = 0;
  std::atomic<State> state_{State::New};
  std::atomic<bool> closed_{false};
  std::atomic<bool> lost_{false};
  std::atomic<int64_t> last_activity_ns_{0};
  std::atomic<int64_t> last_key_ns_{0};
  std::atomic<GstClockTime> last_pts_{GST_CLOCK_TIME_NONE};
  std::string bus_error_;  // under mu_
  std::jthread watchdog_;
};

bool Channel::Gone() const {
  auto core = core_.lock();
  return detached_ || !core || core->closed();
}

void Channel::GstText(GstWebRTCDataChannel*, gchar* str, gpointer data) {
  auto* self = static_cast<Channel*>(data);
  if (self->Gone()) return;
  if (auto fn = self->Get(self->text_fn_)) {
    CallbackScope scope;
    fn(str ? std::string_view(str) : std::string_view());
  }
}

void Channel::GstData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  auto* self = static_cast<Channel*>(data);
  if (self->Gone()) return;
  if (auto fn = self->Get(self->binary_fn_)) {
    gsize size = 0;
    const void* p = bytes ? g_bytes_get_data(bytes, &size) : nullptr;
    CallbackScope scope;
    fn(std::span<const uint8_t>(static_cast<const uint8_t*>(p), p ? size : 0));
  }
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

  // ICE: no UPnP (it multicasts during gathering), UDP only; the servers of the config.
  GstWebRTCICE* ice = nullptr;
  g_object_get(webrtc_, "ice-agent", &ice, nullptr);
  if (ice != nullptr) {
    if (HasProperty(ice, "ice-tcp")) g_object_set(ice, "ice-tcp", FALSE, nullptr);
    if (HasProperty(ice, "agent")) {
      GObject* agent = nullptr;
      g_object_get(ice, "agent", &agent, nullptr);
      if (agent != nullptr) {
        if (HasProperty(agent, "upnp")) g_object_set(agent, "upnp", FALSE, nullptr);
        if (HasProperty(agent, "ice-tcp")) g_object_set(agent, "ice-tcp", FALSE, nullptr);
        if (NICE_IS_AGENT(agent)) UseLoopbackWhenAlone(NICE_AGENT(agent));
        g_object_unref(agent);
      }
    }
    gst_object_unref(ice);
  }
  bool have_stun = false;
  for (const auto& server : cfg_.ice_servers) {
    for (const auto& url : server.urls) {
      auto stack_url = sdp::StackIceUrl(url, server.username, server.credential);
      if (!stack_url) continue;
      if (stack_url->starts_with("stun://")) {
        if (!have_stun) g_object_set(webrtc_, "stun-server", stack_url->c_str(), nullptr);
        have_stun = true;
      } else {
        gboolean ok = FALSE;
        g_signal_emit_by_name(webrtc_, "add-turn-server", stack_url->c_str(), &ok);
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

  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return base::Fail("start the WebRTC pipeline");
  }
  watchdog_ = std::jthread([this](std::stop_token st) { Watch(st); });
  return {};
}

base::Status Core::AddVideo(const VideoOptions& opts) {
  std::lock_guard lock(mu_);
  if (want_video_) return base::Fail("the video track exists already");
  if (!remote_sdp_.empty()) return base::Fail("add the video track before the offer");
  want_video_ = true;
  video_opts_ = opts;
  return {};
}

base::Status Core::SetRemoteOffer(std::string_view text) {
  if (closed_) return base::Fail(ErrClosed);
  GstSDPMessage* msg = nullptr;
  gst_sdp_message_new(&msg);
  std::string owned(text);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(owned.data()), owned.size(), msg) != GST_SDP_OK ||
      gst_sdp_message_medias_len(msg) == 0) {
    gst_sdp_message_free(msg);
    return base::Fail("the offer is not valid SDP");
  }
  {
    std::lock_guard lock(mu_);
    if (!remote_sdp_.empty()) {
      gst_sdp_message_free(msg);
      return base::Fail("an offer was set already");
    }
    remote_sdp_ = owned;
  }

  if (want_video_) {
    auto fmt = sdp::ChooseH264(owned, video_opts_.high);
    if (!fmt) {
      gst_sdp_message_free(msg);
      return base::Fail(fmt.error());
    }
    {
      std::lock_guard lock(mu_);
      video_profile_ = fmt->profile;
    }
    video_pt_ = fmt->payload_type;

    GstElement* src = gst_element_factory_make("appsrc", nullptr);
    GstElement* pay = gst_element_factory_make("rtph264pay", nullptr);
    GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
    if (!src || !pay || !filter) {
      for (auto* e : {src, pay, filter}) if (e) gst_object_unref(e);
      gst_sdp_message_free(msg);
      return base::Fail("the H.264 payloader is not available");
    }
    // The payloader only takes a stream whose declared profile and level fit the answer.
    std::string h264_caps = "video/x-h264,stream-format=byte-stream,alignment=au" + CapsProfileLevel(fmt->profile);
    GstCaps* h264 = gst_caps_from_string(h264_caps.c_str());
    g_object_set(src, "is-live", TRUE, "format", GST_FORMAT_TIME, "caps", h264, "do-timestamp", FALSE, nullptr);
    gst_caps_unref(h264);
    g_object_set(pay, "pt", fmt->payload_type, "ssrc", ssrc_, "mtu", 1200, "config-interval", -1, nullptr);
    if (HasProperty(pay, "aggregate-mode")) gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
    GstCaps* rtp = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                       G_TYPE_STRING, "H264", "clock-rate", G_TYPE_INT, 90000, "payload", G_TYPE_INT,
                                       fmt->payload_type, "ssrc", G_TYPE_UINT, ssrc_, nullptr);
    g_object_set(filter, "caps", rtp, nullptr);
    gst_caps_unref(rtp);

    // The payloader names the profile of the SPS (42c01f for constrained baseline); the
    // answer must carry the one negotiated.
    GstPad* paysrc = gst_element_get_static_pad(pay, "src");
    gst_pad_add_probe(paysrc, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, &Core::GstPayCaps, this, nullptr);
    gst_object_unref(paysrc);
    GstPad* srcpad = gst_element_get_static_pad(src, "src");
    gst_pad_add_probe(srcpad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, &Core::GstUpstream, this, nullptr);
    gst_object_unref(srcpad);

    gst_bin_add_many(GST_BIN(pipeline_), src, pay, filter, nullptr);
    bool linked = gst_element_link_many(src, pay, filter, nullptr);
    GstPad* sink = linked ? gst_element_request_pad_simple(webrtc_, "sink_%u") : nullptr;
    GstPad* fsrc = gst_element_get_static_pad(filter, "src");
    linked = sink && gst_pad_link(fsrc, sink) == GST_PAD_LINK_OK;
    gst_object_unref(fsrc);
    if (linked) {
      if (HasProperty(sink, "msid")) {
        g_object_set(sink, "msid", video_opts_.stream_id.c_str(), nullptr);
      }
      GstWebRTCRTPTransceiver* trans = nullptr;
      g_object_get(sink, "transceiver", &trans, nullptr);
      if (trans != nullptr) {
        std::string prefs = base::Format(
            "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=%d,"
            "packetization-mode=(string)1,profile-level-id=(string)%s",
            fmt->payload_type, fmt->profile.c_str());
        GstCaps* pc = gst_caps_from_string(prefs.c_str());
        g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences", pc,
                     nullptr);
        if (HasProperty(trans, "do-nack")) g_object_set(trans, "do-nack", TRUE, nullptr);
        gst_caps_unref(pc);
        gst_object_unref(trans);
      } else {
        linked = false;
      }
    }
    if (sink) gst_object_unref(sink);
    for (auto* e : {src, pay, filter}) gst_element_sync_state_with_parent(e);
    if (!linked) {
      gst_sdp_message_free(msg);
      return base::Fail("link the video track");
    }
    std::lock_guard lock(mu_);
    appsrc_ = src;
  }

  GstWebRTCSessionDescription* offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, msg);
  Reply reply;
  g_signal_emit_by_name(webrtc_, "set-remote-description", offer, reply.get());
  gst_webrtc_session_description_free(offer);
  auto r = reply.Wait(closed_);
  if (!r) return base::Fail(r.error());
  return {};
}

base::Result<std::string> Core::CreateAnswer() {
  if (closed_) return base::Fail(ErrClosed);
  Reply reply;
  g_signal_emit_by_name(webrtc_, "create-answer", nullptr, reply.get());
  auto r = reply.Wait(closed_);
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
  if (closed_) return base::Fail(ErrClosed);
  GstSDPMessage* msg = nullptr;
  gst_sdp_message_new(&msg);
  std::string owned(text);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(owned.data()), owned.size(), msg) != GST_SDP_OK) {
    gst_sdp_message_free(msg);
    return base::Fail("the answer is not valid SDP");
  }
  {
    std::lock_guard lock(mu_);
    local_sdp_ = owned;  // candidates name their m-line by index; the mids come from here
  }
  GstWebRTCSessionDescription* answer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, msg);
  Reply reply;
  g_signal_emit_by_name(webrtc_, "set-local-description", answer, reply.get());
  gst_webrtc_session_description_free(answer);
  auto r = reply.Wait(closed_);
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
    for (auto* s : rtp_sessions_) known = known || s == session;
    if (known || torn_down_) {
      g_object_unref(session);
      continue;
    }
    g_signal_connect(session, "on-receiving-rtcp", G_CALLBACK(&Core::GstRtcp), this);
    rtp_sessions_.push_back(session);
  }
  gst_object_unref(rtpbin);
}

base::Status Core::WaitGathering(const base::Context& ctx, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  bool done = cv_.wait_for(lock, ctx.Token(), limit, [&] { return gathered_ || closed_.load(); });
  if (closed_) return base::Fail(ErrClosed);
  if (done) return {};
  if (ctx.Done()) return base::Fail(ctx.Err());
  return base::Fail(ErrGatheringTimeout);
}

std::string Core::LocalDescription() const {
  std::string fallback;
  {
    std::lock_guard lock(mu_);
    if (torn_down_) return local_sdp_;
    fallback = local_sdp_;
  }
  GstWebRTCSessionDescription* desc = nullptr;
  g_object_get(webrtc_, "local-description", &desc, nullptr);
  if (desc == nullptr) return fallback;
  std::string text = SdpText(desc);
  gst_webrtc_session_description_free(desc);
  return text;
}

base::Status Core::AddCandidate(const Candidate& c) {
  if (closed_) return base::Fail(ErrClosed);
  std::string line = c.candidate;
  if (line.starts_with("a=")) line.erase(0, 2);
  if (line.empty()) return {};  // end of candidates
  int mline = c.sdp_mline_index;
  {
    std::lock_guard lock(mu_);
    if (remote_sdp_.empty()) return base::Fail("a candidate before the offer");
    if (!c.sdp_mid.empty()) {
      for (int i = 0; i < 64; i++) {
        auto mid = sdp::MidOf(remote_sdp_, i);
        if (mid == c.sdp_mid) {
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
  if (closed_) return base::Fail(ErrClosed);
  GstElement* src = nullptr;
  {
    std::lock_guard lock(mu_);
    if (torn_down_) return base::Fail(ErrClosed);
    src = appsrc_;
    if (src) gst_object_ref(src);
  }
  if (src == nullptr) return base::Fail("the video track is not negotiated");
  GstClockTime now = gst_element_get_current_running_time(pipeline_);
  if (!GST_CLOCK_TIME_IS_VALID(now)) now = 0;
  GstClockTime last = last_pts_.load();
  if (GST_CLOCK_TIME_IS_VALID(last) && now <= last) now = last + GST_MSECOND;
  last_pts_.store(now);
  GstBuffer* buf = gst_buffer_new_memdup(au.data(), au.size());
  GST_BUFFER_PTS(buf) = now;
  GST_BUFFER_DTS(buf) = now;
  GST_BUFFER_DURATION(buf) = duration.count() > 0 ? static_cast<GstClockTime>(duration.count()) : GST_CLOCK_TIME_NONE;
  GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(src), buf);
  gst_object_unref(src);
  if (flow == GST_FLOW_OK) return {};
  if (flow == GST_FLOW_FLUSHING || flow == GST_FLOW_EOS || closed_) return base::Fail(ErrClosed);
  return base::Fail(base::Errorf("push the sample: %s", gst_flow_get_name(flow)));
}

void Core::Emit(State s, bool from_layer) {
  if (closed_) return;
  if (lost_ && !from_layer) return;  // the layer reported "failed": the stack's view no longer counts
  State old = state_.exchange(s);
  if (old == s) return;
  if (s == State::Connected) Activity();
  Call(state_fn, s);
}

void Core::PeerLost(const std::string& why) {
  if (closed_ || lost_.exchange(true)) return;
  base::Logf("rtc: peer lost: %s", why.c_str());
  Emit(State::Failed, true);
}

// Runs on the watchdog, which the teardown joins before it stops the pipeline. No lock of ours
// is held while webrtcbin is asked: its own lock may be held around its signals.
bool Core::DtlsGone() {
  GArray* transceivers = nullptr;
  g_signal_emit_by_name(webrtc_, "get-transceivers", &transceivers);
  if (transceivers == nullptr) return false;
  bool gone = false;
  for (guint i = 0; i < transceivers->len; i++) {
    auto* trans = g_array_index(transceivers, GstWebRTCRTPTransceiver*, i);
    GstWebRTCRTPSender* sender = nullptr;
    g_object_get(trans, "sender", &sender, nullptr);
    if (sender == nullptr) continue;
    GstWebRTCDTLSTransport* dtls = nullptr;
    g_object_get(sender, "transport", &dtls, nullptr);
    if (dtls != nullptr) {
      GstWebRTCDTLSTransportState st = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
      g_object_get(dtls, "state", &st, nullptr);
      gone = gone || st == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED || st == GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED;
      gst_object_unref(dtls);
    }
    gst_object_unref(sender);
  }
  g_array_unref(transceivers);
  return gone;
}

void Core::Watch(std::stop_token stop) {
  CallbackScope scope;  // what this thread calls counts as a callback: Close must not join it
  std::mutex m;
  std::condition_variable_any cv;
  while (true) {
    {
      std::unique_lock lock(m);
      cv.wait_for(lock, stop, std::chrono::milliseconds(250), [] { return false; });
    }
    if (stop.stop_requested()) return;
    if (closed_ || lost_) continue;
    std::string bus_error;
    {
      std::lock_guard lock(mu_);
      bus_error = bus_error_;
    }
    if (!bus_error.empty()) {
      PeerLost(bus_error);
      continue;
    }
    if (state_.load() != State::Connected) continue;
    if (DtlsGone()) {
      PeerLost("the DTLS transport closed");
      continue;
    }
    auto idle = Clock::now().time_since_epoch() - Clock::duration(last_activity_ns_.load());
    if (idle > cfg_.dead_peer_timeout) {
      PeerLost(base::Format("nothing received for %lld ms",
                            static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(idle).count())));
    }
  }
}

void Core::KeyRequest(KeyFrameReason why) {
  // A picture-loss indication also reaches appsrc as an upstream event: one request suffices.
  auto now = Clock::now().time_since_epoch().count();
  auto last = last_key_ns_.load();
  if (last != 0 && now - last < std::chrono::nanoseconds(std::chrono::milliseconds(100)).count()) return;
  last_key_ns_.store(now);
  Call(key_fn, why);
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
  c.sdp_mline_index = static_cast<int>(mline);
  {
    std::lock_guard lock(self->mu_);
    c.sdp_mid = sdp::MidOf(self->local_sdp_, c.sdp_mline_index);
    c.username_fragment = sdp::UfragOf(self->local_sdp_, c.sdp_mline_index);
  }
  self->Call(self->candidate_fn, c);
}

void Core::GstChannel(GstElement*, GstWebRTCDataChannel* ch, gpointer data) {
  auto* self = static_cast<Core*>(data);
  if (self->closed_) return;
  auto channel = std::make_shared<Channel>(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(ch)), self->weak_from_this());
  channel->Attach();
  {
    std::lock_guard lock(self->mu_);
    if (self->torn_down_) return;
    self->channels_.push_back(channel);
  }
  self->Call(self->channel_fn, std::shared_ptr<DataChannel>(channel));
  channel->DeliverOpenIfOpen();
}

void Core::GstRtcp(GObject*, GstBuffer* buffer, gpointer data) {
  auto* self = static_cast<Core*>(data);
  if (self->closed_) return;
  self->Activity();
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
  auto parsed = rtcp::Parse(std::span<const uint8_t>(map.data, map.size), self->ssrc_);
  gst_buffer_unmap(buffer, &map);
  for (const auto& r : parsed.reports) self->Call(self->report_fn, r);
  if (parsed.full_intra) {
    self->KeyRequest(KeyFrameReason::FullIntra);
  } else if (parsed.picture_loss) {
    self->KeyRequest(KeyFrameReason::PictureLoss);
  }
}

GstBusSyncReply Core::GstBusMessage(GstBus*, GstMessage* msg, gpointer data) {
  auto* self = static_cast<Core*>(data);
  if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
    GError* err = nullptr;
    gst_message_parse_error(msg, &err, nullptr);
    std::string text = base::Format("%s: %s", GST_OBJECT_NAME(GST_MESSAGE_SRC(msg)), err ? err->message : "error");
    if (err) g_error_free(err);
    std::lock_guard lock(self->mu_);
    if (self->bus_error_.empty()) self->bus_error_ = text;
  }
  gst_message_unref(msg);  // a sync handler that drops a message releases it
  return GST_BUS_DROP;
}

GstPadProbeReturn Core::GstUpstream(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
  const GstStructure* s = ev ? gst_event_get_structure(ev) : nullptr;
  if (s != nullptr && gst_structure_has_name(s, "GstForceKeyUnit")) {
    static_cast<Core*>(data)->KeyRequest(KeyFrameReason::Upstream);
  }
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn Core::GstPayCaps(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* self = static_cast<Core*>(data);
  GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
  if (ev == nullptr || GST_EVENT_TYPE(ev) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gst_event_parse_caps(ev, &caps);
  std::string profile = self->profile();
  if (caps == nullptr || profile.empty()) return GST_PAD_PROBE_OK;
  GstCaps* fixed = gst_caps_copy(caps);
  for (guint i = 0; i < gst_caps_get_size(fixed); i++) {
    gst_structure_set(gst_caps_get_structure(fixed, i), "profile-level-id", G_TYPE_STRING, profile.c_str(), nullptr);
  }
  GstEvent* replacement = gst_event_new_caps(fixed);
  gst_caps_unref(fixed);
  gst_event_unref(ev);
  GST_PAD_PROBE_INFO_DATA(info) = replacement;
  return GST_PAD_PROBE_OK;
}

void Core::Close() {
  if (closed_.exchange(true)) {
    if (tl_callback_depth > 0) return;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return torn_down_; });
    return;
  }
  {
    std::lock_guard lock(mu_);
    cv_.notify_all();  // ends waits for gathering
  }
  if (tl_callback_depth > 0) {
    // Inside a callback this may be a thread the teardown has to join: finish elsewhere.
    std::thread([self = shared_from_this()] { self->Teardown(); }).detach();
    return;
  }
  Teardown();
}

void Core::Teardown() {
  watchdog_.request_stop();
  if (watchdog_.joinable()) watchdog_.join();
  if (pipeline_ == nullptr || webrtc_ == nullptr) {
    state_.store(State::Closed);
    std::lock_guard lock(mu_);
    torn_down_ = true;
    cv_.notify_all();
    return;
  }
  gst_element_set_state(pipeline_, GST_STATE_NULL);
  std::vector<std::shared_ptr<Channel>> channels;
  std::vector<GObject*> sessions;
  {
    std::lock_guard lock(mu_);
    channels.swap(channels_);
    sessions.swap(rtp_sessions_);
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
    torn_down_ = true;
    appsrc_ = nullptr;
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
  int PayloadType() const override { return core_->payload_type(); }
  std::string Profile() const override { return core_->profile(); }
  uint32_t Ssrc() const override { return core_->ssrc(); }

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
  void OnStateChange(std::function<void(State)> fn) override { Set(core_->state_fn, std::move(fn)); }
  void OnLocalCandidate(std::function<void(const Candidate&)> fn) override { Set(core_->candidate_fn, std::move(fn)); }
  void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn) override {
    Set(core_->channel_fn, std::move(fn));
  }
  void OnReceptionReport(std::function<void(const ReceptionReport&)> fn) override {
    Set(core_->report_fn, std::move(fn));
  }
  void OnKeyFrameRequest(std::function<void(KeyFrameReason)> fn) override { Set(core_->key_fn, std::move(fn)); }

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
    std::lock_guard lock(core_->fn_mu);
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
