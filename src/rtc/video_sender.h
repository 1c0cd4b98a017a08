// The outgoing H.264 track inside the pipeline: appsrc (byte-stream, one access unit per
// buffer) → rtph264pay → capsfilter (payload type and SSRC) → a send-only sink of webrtcbin.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <span>
#include <string>

#include "rtc/gstreamer.h"
#include "rtc/playout_delay.h"
#include "rtc/rtc.h"
#include "rtc/sdp.h"

namespace rtc {

class VideoSender {
 public:
  // pipeline and webrtc stay owned by the connection, which keeps them beyond this sender's
  // life. on_key_unit runs on a streaming thread when something downstream asks for a key frame.
  VideoSender(GstElement* pipeline, GstElement* webrtc, uint32_t ssrc, std::function<void()> onKeyUnit);
  ~VideoSender();
  VideoSender(const VideoSender&) = delete;
  VideoSender& operator=(const VideoSender&) = delete;

  // Builds and links the elements for the negotiated format, before the offer is handed to
  // webrtcbin: the transceiver is send-only and prefers exactly that format.
  base::Status Link(const sdp::H264Format& format, const VideoOptions& opts);

  // Pushes one access unit stamped with the pipeline's running time (strictly increasing).
  // ErrClosed after Stop.
  base::Status Write(std::span<const uint8_t> au, std::chrono::nanoseconds duration);

  // After the pipeline has stopped: writes fail from now on.
  void Stop();

  // Lets the viewer hold pictures to play them in sync with the sound (on), or asks it to show
  // each one as soon as it is whole (off, the start). Only when the viewer offered the playout-
  // delay extension; without it the viewer keeps its own sync anyway.
  void SetLipSync(bool on);

  int PayloadType() const { return payloadType_.load(); }
  std::string Profile() const;

 private:
  static GstPadProbeReturn GstPayCaps(GstPad*, GstPadProbeInfo* info, gpointer data);
  static GstPadProbeReturn GstUpstream(GstPad*, GstPadProbeInfo* info, gpointer data);

  GstElement* const pipeline_;
  GstElement* const webrtc_;
  const uint32_t ssrc_;
  const std::function<void()> onKeyUnit_;

  mutable std::mutex mu_;
  GstElement* appsrc_ = nullptr;  // owned by the pipeline; null until linked and after Stop
  GstRTPHeaderExtension* playout_ = nullptr;  // one reference of ours; null when not negotiated
  bool lipSync_ = false;
  bool stopped_ = false;
  std::string profile_;
  std::atomic<int> payloadType_{0};
  std::atomic<GstClockTime> lastPts_{GST_CLOCK_TIME_NONE};
};

}  // namespace rtc
