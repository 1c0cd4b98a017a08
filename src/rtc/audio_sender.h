// The outgoing Opus track inside the pipeline, in a bin of its own: the capture source →
// audioconvert → audioresample → 48 kHz stereo → opusenc (20 ms frames, in-band FEC) →
// rtpopuspay → capsfilter (payload type and SSRC) → a send-only sink of webrtcbin.
//
// The source stays shut (locked in NULL) until Start: nothing is captured before the
// connection is up. Its buffers carry the pipeline clock's running time, as the video's do, so
// the sender reports of both streams map their RTP times to one clock.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "rtc/gstreamer.h"
#include "rtc/rtc.h"
#include "rtc/sdp.h"

namespace rtc {

class AudioSender {
 public:
  AudioSender(GstElement* pipeline, GstElement* webrtc, uint32_t ssrc, AudioOptions opts);
  ~AudioSender();
  AudioSender(const AudioSender&) = delete;
  AudioSender& operator=(const AudioSender&) = delete;

  // Builds and links the bin when the offer asks for Opus sound (format.payload_type > 0);
  // otherwise nothing is added and the offer's audio section is answered without a track.
  base::Status Link(const sdp::OpusFormat& format);
  bool Linked() const;

  // Opens the capture; an error (with the source's reason) when it cannot.
  base::Status Start();
  void SetBitrate(int bps);
  // True when the message came from this sender's elements.
  bool Owns(GstObject* obj) const;
  void Stop();

 private:
  GstElement* const pipeline_;
  GstElement* const webrtc_;
  const uint32_t ssrc_;
  const AudioOptions opts_;

  mutable std::mutex mu_;
  GstElement* bin_ = nullptr;  // owned by the pipeline (a ref held here for Owns)
  GstElement* src_ = nullptr;
  GstElement* enc_ = nullptr;
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace rtc
