// What the WebRTC layer's parts share about GStreamer: set-up, the ICE agent's options, SDP
// text, waiting on webrtcbin's promises, and the marker of threads that run user callbacks.
#pragma once

#define GST_USE_UNSTABLE_API 1

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "base/errors.h"

namespace rtc {

// Initialises GStreamer once per process.
void InitGstreamer();

bool HasProperty(gpointer obj, const char* name);

// The ICE agent of webrtcbin: UDP only, no UPnP (it multicasts during gathering), and loopback
// candidates on a host whose only network is loopback.
void ConfigureIceAgent(GstElement* webrtc);

// Sender reports map each stream's RTP time to the capture time its buffers carry (their
// running time on the pipeline clock), so that a viewer can line the sound up with the picture.
// webrtcbin's default maps the send time instead, which needs the pipeline's latency; senders
// linked after the pipeline started never get it, and every report then came from an unknown
// time. False when webrtcbin has no rtpbin with that setting.
bool UseCaptureTimeInReports(GstElement* webrtc);

// The text of a session description; empty for none.
std::string SdpText(const GstWebRTCSessionDescription* desc);

// True when a DTLS transport of one of webrtcbin's senders is closed or failed. Hold no lock
// of the caller's while asking: webrtcbin may hold its own around its signals.
bool AnyDtlsTransportGone(GstElement* webrtc);

// Set while the layer runs a user callback on this thread. A Close from such a thread must not
// wait for the stack's threads: it may be one of them.
bool InCallback();
class CallbackScope {
 public:
  CallbackScope();
  ~CallbackScope();
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;
};

// One promise of webrtcbin, awaited with a time limit.
class Reply {
 public:
  static constexpr std::chrono::seconds kLimit{10};

  explicit Reply(std::chrono::milliseconds limit = kLimit);
  ~Reply();
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  GstPromise* get() const { return promise_; }

  // The reply structure (owned by the promise), or an error: ErrClosed as soon as closed is
  // set, an error when the stack does not answer within the limit or answers with an error.
  base::Result<const GstStructure*> Wait(const std::atomic<bool>& closed);

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  static void Changed(GstPromise*, gpointer data);
  static void Free(gpointer data);

  const std::chrono::milliseconds limit_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  GstPromise* promise_;
};

}  // namespace rtc
