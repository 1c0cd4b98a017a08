// The video sender: the H.264 elements, the caps that must name the negotiated profile, and
// the writing of access units.
#include "rtc/video_sender.h"

#include <gst/app/gstappsrc.h>

#include "base/text.h"
#include "rtc/h264_profile.h"
#include "rtc/playout_delay.h"

namespace rtc {

VideoSender::VideoSender(GstElement* pipeline, GstElement* webrtc, uint32_t ssrc, std::function<void()> onKeyUnit)
    : pipeline_(pipeline), webrtc_(webrtc), ssrc_(ssrc), onKeyUnit_(std::move(onKeyUnit)) {}

VideoSender::~VideoSender() {
  if (playout_) gst_object_unref(playout_);
}

void VideoSender::SetLipSync(bool on) {
  std::lock_guard lock(mu_);
  lipSync_ = on;
  if (playout_) rtc::SetLipSync(playout_, on);
}

std::string VideoSender::Profile() const {
  std::lock_guard lock(mu_);
  return profile_;
}

base::Status VideoSender::Link(const sdp::H264Format& fmt, const VideoOptions& opts) {
  // The answer carries this profile-level-id: anything but six hex digits would reach the
  // stack's caps parser.
  std::string rtpPrefs = sdp::H264RtpCaps(fmt.payloadType, fmt.profile);
  if (rtpPrefs.empty()) return base::Fail(base::Errorf("the H.264 profile-level-id %s is not valid", fmt.profile.c_str()));
  {
    std::lock_guard lock(mu_);
    if (stopped_) return base::Fail(ErrClosed);
    profile_ = fmt.profile;
  }
  // No playout delay: the viewer shows each frame as soon as it is decoded (until lip sync is
  // asked for). Only when the offer names the extension, under the id it gave it; the answer
  // then carries it too.
  GstRTPHeaderExtension* playout = fmt.playoutDelayId > 0 ? NewPlayoutDelay() : nullptr;
  const std::string extmap = playout ? base::Format("extmap-%d", fmt.playoutDelayId) : std::string();
  if (playout) rtpPrefs += "," + extmap + "=(string)" + kPlayoutDelayUri;
  payloadType_ = fmt.payloadType;

  GstElement* src = gst_element_factory_make("appsrc", nullptr);
  GstElement* pay = gst_element_factory_make("rtph264pay", nullptr);
  GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
  if (!src || !pay || !filter) {
    for (auto* e : {src, pay, filter}) if (e) gst_object_unref(e);
    if (playout) gst_object_unref(playout);
    return base::Fail("the H.264 payloader is not available");
  }
  if (playout) {
    gst_rtp_header_extension_set_id(playout, static_cast<guint>(fmt.playoutDelayId));
    g_signal_emit_by_name(pay, "add-extension", playout);
    std::lock_guard lock(mu_);
    rtc::SetLipSync(playout, lipSync_);
    if (playout_) gst_object_unref(playout_);
    playout_ = playout;  // our reference, kept to switch lip sync
  }
  // The payloader only takes a stream whose declared profile and level fit the answer.
  GstCaps* h264 = gst_caps_from_string(sdp::H264StreamCaps(fmt.profile).c_str());
  g_object_set(src, "is-live", TRUE, "format", GST_FORMAT_TIME, "caps", h264, "do-timestamp", FALSE, nullptr);
  if (h264) gst_caps_unref(h264);
  g_object_set(pay, "pt", fmt.payloadType, "ssrc", ssrc_, "mtu", 1200, "config-interval", -1, nullptr);
  if (HasProperty(pay, "aggregate-mode")) gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
  GstCaps* rtp = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                     G_TYPE_STRING, "H264", "clock-rate", G_TYPE_INT, 90000, "payload", G_TYPE_INT,
                                     fmt.payloadType, "ssrc", G_TYPE_UINT, ssrc_, nullptr);
  if (!extmap.empty()) gst_caps_set_simple(rtp, extmap.c_str(), G_TYPE_STRING, kPlayoutDelayUri, nullptr);
  g_object_set(filter, "caps", rtp, nullptr);
  gst_caps_unref(rtp);

  // The payloader names the profile of the SPS (42c01f for constrained baseline); the answer
  // must carry the one negotiated.
  GstPad* paysrc = gst_element_get_static_pad(pay, "src");
  gst_pad_add_probe(paysrc, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, &VideoSender::GstPayCaps, this, nullptr);
  gst_object_unref(paysrc);
  GstPad* srcpad = gst_element_get_static_pad(src, "src");
  gst_pad_add_probe(srcpad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, &VideoSender::GstUpstream, this, nullptr);
  gst_object_unref(srcpad);

  gst_bin_add_many(GST_BIN(pipeline_), src, pay, filter, nullptr);
  bool linked = gst_element_link_many(src, pay, filter, nullptr);
  GstPad* sink = linked ? gst_element_request_pad_simple(webrtc_, "sink_%u") : nullptr;
  GstPad* fsrc = gst_element_get_static_pad(filter, "src");
  linked = sink && gst_pad_link(fsrc, sink) == GST_PAD_LINK_OK;
  gst_object_unref(fsrc);
  if (linked) {
    if (HasProperty(sink, "msid")) g_object_set(sink, "msid", opts.streamId.c_str(), nullptr);
    GstWebRTCRTPTransceiver* trans = nullptr;
    g_object_get(sink, "transceiver", &trans, nullptr);
    GstCaps* prefs = trans ? gst_caps_from_string(rtpPrefs.c_str()) : nullptr;
    if (prefs != nullptr) {
      g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences", prefs,
                   nullptr);
      if (HasProperty(trans, "do-nack")) g_object_set(trans, "do-nack", TRUE, nullptr);
      gst_caps_unref(prefs);
    } else {
      linked = false;
    }
    if (trans) gst_object_unref(trans);
  }
  if (sink) gst_object_unref(sink);
  for (auto* e : {src, pay, filter}) gst_element_sync_state_with_parent(e);
  if (!linked) return base::Fail("link the video track");
  std::lock_guard lock(mu_);
  if (!stopped_) appsrc_ = src;
  return {};
}

base::Status VideoSender::Write(std::span<const uint8_t> au, std::chrono::nanoseconds duration) {
  GstElement* src = nullptr;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return base::Fail(ErrClosed);
    src = appsrc_;
    if (src) gst_object_ref(src);
  }
  if (src == nullptr) return base::Fail("the video track is not negotiated");
  GstClockTime now = gst_element_get_current_running_time(pipeline_);
  if (!GST_CLOCK_TIME_IS_VALID(now)) now = 0;
  GstClockTime last = lastPts_.load();
  if (GST_CLOCK_TIME_IS_VALID(last) && now <= last) now = last + GST_MSECOND;
  lastPts_.store(now);
  GstBuffer* buf = gst_buffer_new_memdup(au.data(), au.size());
  GST_BUFFER_PTS(buf) = now;
  GST_BUFFER_DTS(buf) = now;
  GST_BUFFER_DURATION(buf) = duration.count() > 0 ? static_cast<GstClockTime>(duration.count()) : GST_CLOCK_TIME_NONE;
  GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(src), buf);
  gst_object_unref(src);
  if (flow == GST_FLOW_OK) return {};
  bool stopped = false;
  {
    std::lock_guard lock(mu_);
    stopped = stopped_;
  }
  if (flow == GST_FLOW_FLUSHING || flow == GST_FLOW_EOS || stopped) return base::Fail(ErrClosed);
  return base::Fail(base::Errorf("push the sample: %s", gst_flow_get_name(flow)));
}

void VideoSender::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  appsrc_ = nullptr;
}

GstPadProbeReturn VideoSender::GstPayCaps(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* self = static_cast<VideoSender*>(data);
  GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
  if (ev == nullptr || GST_EVENT_TYPE(ev) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gst_event_parse_caps(ev, &caps);
  std::string profile = self->Profile();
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

GstPadProbeReturn VideoSender::GstUpstream(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
  const GstStructure* s = ev ? gst_event_get_structure(ev) : nullptr;
  if (s != nullptr && gst_structure_has_name(s, "GstForceKeyUnit")) static_cast<VideoSender*>(data)->onKeyUnit_();
  return GST_PAD_PROBE_OK;
}

}  // namespace rtc
