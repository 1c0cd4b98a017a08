// The audio sender: the capture and Opus elements, held shut until the session is live.
#include "rtc/audio_sender.h"

#include "base/text.h"

namespace rtc {

AudioSender::AudioSender(GstElement* pipeline, GstElement* webrtc, uint32_t ssrc, AudioOptions opts)
    : pipeline_(pipeline), webrtc_(webrtc), ssrc_(ssrc), opts_(std::move(opts)) {}

// Gives up the sender's own reference from Link; the pipeline holds another.
AudioSender::~AudioSender() {
  std::lock_guard lock(mu_);
  if (bin_) gst_object_unref(bin_);
  bin_ = nullptr;
}

bool AudioSender::Linked() const {
  std::lock_guard lock(mu_);
  return bin_ != nullptr;
}

// Matches the bin itself and whatever is nested in it at any depth; before a successful Link
// nothing matches.
bool AudioSender::Owns(GstObject* obj) const {
  std::lock_guard lock(mu_);
  return bin_ != nullptr && obj != nullptr &&
         (obj == GST_OBJECT(bin_) || gst_object_has_as_ancestor(obj, GST_OBJECT(bin_)));
}

// The chain is built without the lock, and the members are set only after the last step has
// succeeded, so until then Start reports that the track is not negotiated.
base::Status AudioSender::Link(const sdp::OpusFormat& fmt) {
  if (fmt.payloadType <= 0) return {};
  {
    std::lock_guard lock(mu_);
    if (stopped_) return base::Fail(ErrClosed);
  }
  GstElement* src = opts_.source.empty() ? nullptr : gst_element_factory_make(opts_.source.c_str(), "capture");
  if (src == nullptr) return base::Fail(base::Format("the sound source %s is not available", opts_.source.c_str()));
  // Properties the chosen source lacks are skipped; the values are text, parsed into each
  // property's own type.
  for (const auto& [k, v] : opts_.sourceProps) {
    if (HasProperty(src, k.c_str())) gst_util_set_object_arg(G_OBJECT(src), k.c_str(), v.c_str());
  }
  // The converter and resampler may be missing from a static build: the source must then give
  // what the encoder takes (48 kHz stereo), or the sound fails on its own.
  GstElement* conv = gst_element_factory_make("audioconvert", nullptr);
  GstElement* res = gst_element_factory_make("audioresample", nullptr);
  // identity passes buffers through unchanged, so the chain keeps its shape and the link call
  // below needs no second form.
  if (conv == nullptr) conv = gst_element_factory_make("identity", nullptr);
  if (res == nullptr) res = gst_element_factory_make("identity", nullptr);
  GstElement* raw = gst_element_factory_make("capsfilter", nullptr);
  GstElement* enc = gst_element_factory_make("opusenc", nullptr);
  GstElement* pay = gst_element_factory_make("rtpopuspay", nullptr);
  GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
  if (!conv || !res || !raw || !enc || !pay || !filter) {
    for (auto* e : {src, conv, res, raw, enc, pay, filter}) if (e) gst_object_unref(e);
    return base::Fail("the Opus encoder or payloader is not available");
  }
  GstCaps* rawcaps = gst_caps_new_simple("audio/x-raw", "rate", G_TYPE_INT, 48000, "channels", G_TYPE_INT, 2, nullptr);
  g_object_set(raw, "caps", rawcaps, nullptr);
  gst_caps_unref(rawcaps);
  // In-band FEC lets the receiver rebuild a lost packet from the next one; the encoder spends bits
  // on it only when it is told to expect loss, hence the 10 percent.
  g_object_set(enc, "bitrate", opts_.bitrate, "inband-fec", TRUE, "packet-loss-percentage", 10, nullptr);
  // At 48 kHz a 20 ms frame is 960 samples per channel, which makes 50 packets a second.
  gst_util_set_object_arg(G_OBJECT(enc), "frame-size", "20");
  gst_util_set_object_arg(G_OBJECT(enc), "bitrate-type", "constrained-vbr");
  g_object_set(pay, "pt", fmt.payloadType, "ssrc", ssrc_, nullptr);
  const std::string prefs = sdp::OpusRtpCaps(fmt.payloadType);
  GstCaps* rtp = gst_caps_from_string(prefs.c_str());
  if (rtp == nullptr) {
    for (auto* e : {src, conv, res, raw, enc, pay, filter}) gst_object_unref(e);
    return base::Fail("the Opus caps are not valid");
  }
  // The filter gets a copy with the SSRC added; the plain caps are kept for the transceiver's
  // codec preferences and released after that.
  GstCaps* rtpSsrc = gst_caps_copy(rtp);
  gst_caps_set_simple(rtpSsrc, "ssrc", G_TYPE_UINT, ssrc_, nullptr);
  g_object_set(filter, "caps", rtpSsrc, nullptr);
  gst_caps_unref(rtpSsrc);

  GstElement* bin = gst_bin_new("sound");
  // The bin takes over the elements here, so from now on they are no longer released one by one.
  gst_bin_add_many(GST_BIN(bin), src, conv, res, raw, enc, pay, filter, nullptr);
  bool linked = gst_element_link_many(src, conv, res, raw, enc, pay, filter, nullptr);
  // Elements can only be linked under a common parent, so the filter's output is exposed on the
  // bin's edge, where it can meet webrtcbin's sink.
  GstPad* fsrc = gst_element_get_static_pad(filter, "src");
  GstPad* ghost = gst_ghost_pad_new("src", fsrc);
  gst_object_unref(fsrc);
  gst_element_add_pad(bin, ghost);
  // Nothing is captured before Start.
  gst_element_set_locked_state(src, TRUE);
  // gst_bin_add takes the bin's initial floating reference, so this extra one is the sender's,
  // dropped by the destructor or by the failure path below.
  gst_object_ref(bin);  // kept for Owns after the pipeline has it
  gst_bin_add(GST_BIN(pipeline_), bin);

  // Requesting the pad makes webrtcbin provide the transceiver that is read from it below.
  GstPad* sink = linked ? gst_element_request_pad_simple(webrtc_, "sink_%u") : nullptr;
  linked = sink && gst_pad_link(ghost, sink) == GST_PAD_LINK_OK;
  if (linked) {
    if (HasProperty(sink, "msid")) g_object_set(sink, "msid", opts_.streamId.c_str(), nullptr);
    GstWebRTCRTPTransceiver* trans = nullptr;
    g_object_get(sink, "transceiver", &trans, nullptr);
    if (trans != nullptr) {
      g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences", rtp, nullptr);
      if (HasProperty(trans, "fec-type")) gst_util_set_object_arg(G_OBJECT(trans), "fec-type", "none");
      gst_object_unref(trans);
    } else {
      // Without a transceiver the track could not be made send-only, so this counts as a failed
      // link.
      linked = false;
    }
  }
  gst_caps_unref(rtp);
  if (sink) gst_object_unref(sink);
  // The pipeline may be running already, and a bin added late does not follow by itself. The
  // locked source stays in NULL through this.
  gst_element_sync_state_with_parent(bin);
  if (!linked) {
    gst_object_unref(bin);
    return base::Fail("link the audio track");
  }
  std::lock_guard lock(mu_);
  bin_ = bin;
  src_ = src;
  enc_ = enc;
  return {};
}

// Claims the start under the lock, then opens the source outside it: opening a device can take
// long, and Owns needs the same lock.
base::Status AudioSender::Start() {
  GstElement* src = nullptr;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return base::Fail(ErrClosed);
    if (src_ == nullptr) return base::Fail("the audio track is not negotiated");
    if (started_) return {};
    started_ = true;
    // The extra reference keeps the element alive if Stop clears src_ meanwhile.
    src = GST_ELEMENT(gst_object_ref(src_));
  }
  gst_element_set_locked_state(src, FALSE);
  // Brings the source to the state its bin is in now.
  const bool ok = gst_element_sync_state_with_parent(src);
  if (!ok) {
    // Shut again, so that the pipeline's later state changes leave it alone.
    gst_element_set_locked_state(src, TRUE);
    gst_element_set_state(src, GST_STATE_NULL);
  }
  gst_object_unref(src);
  if (!ok) return base::Fail(base::Format("%s could not be opened", opts_.source.c_str()));
  return {};
}

// In bits per second, applied to the running encoder; ignored before Link has succeeded and after
// Stop.
void AudioSender::SetBitrate(int bps) {
  std::lock_guard lock(mu_);
  if (enc_ == nullptr || stopped_) return;
  g_object_set(enc_, "bitrate", bps, nullptr);
}

// Changes no element's state; it only makes later calls fail or do nothing. src_ and enc_ are
// borrowed from the bin, so they are cleared without an unref, and bin_ stays so that Owns still
// recognises late messages.
void AudioSender::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  src_ = nullptr;
  enc_ = nullptr;
}

}  // namespace rtc
