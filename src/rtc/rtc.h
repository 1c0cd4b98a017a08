// A thin WebRTC layer for the agent's sessions: one peer connection that answers a viewer's
// offer, sends one H.264 track (and, when asked, the computer's sound as an Opus track) and serves
// the data channels the viewer opens.
//
// Threads: every callback runs on a thread of the stack (signalling, streaming or the layer's
// own watchdog thread). Callbacks must return quickly and must never wait for another callback.
// Register handlers before Answer-side negotiation starts (SetRemoteOffer); data-channel
// handlers inside OnDataChannel. Close() may be called from anywhere, callbacks included.
//
// The helpers on SDP text are in rtc/sdp.h, the RTCP parser in rtc/rtcp.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "rtc/rtcp.h"

namespace rtc {

// Writing to or sending on something that has been closed.
extern const base::Error ErrClosed;
// Candidate gathering did not complete within the limit given to WaitGatheringComplete.
extern const base::Error ErrGatheringTimeout;

struct IceServer {
  std::vector<std::string> urls;  // "stun:host:port", "turn:host:port?transport=udp", "turns:..."
  std::string username;
  std::string credential;
};

struct Config {
  std::vector<IceServer> iceServers;
  // A connected peer from which nothing (RTCP) has arrived for this long is reported "failed".
  std::chrono::milliseconds deadPeerTimeout{6000};
};

enum class State { New, Connecting, Connected, Disconnected, Failed, Closed };
// "new", "connecting", "connected", "disconnected", "failed", "closed".
std::string_view StateName(State s);

// One local ICE candidate for trickling.
struct Candidate {
  std::string candidate;  // "candidate:..." (no "a=" prefix)
  std::string sdpMid;
  int sdpMlineIndex = 0;
  std::string usernameFragment;
};

enum class KeyFrameReason { PictureLoss, FullIntra, Upstream };

class VideoTrack {
 public:
  virtual ~VideoTrack() = default;
  // Sends one H.264 access unit in Annex-B form (start codes, SPS/PPS before IDRs). The time
  // stamp is taken from the stack's clock; duration is the time the picture stands for.
  // ErrClosed after Close; an error before the track is negotiated.
  virtual base::Status WriteSample(std::span<const uint8_t> accessUnit,
                                   std::chrono::nanoseconds duration) = 0;
  // The negotiated payload type and profile-level-id ("42e01f", "640c1f"); empty before.
  virtual int PayloadType() const = 0;
  virtual std::string Profile() const = 0;
  virtual uint32_t Ssrc() const = 0;
  // On while the viewer listens to the computer's sound: the viewer may then hold a picture
  // until the sound played with it is heard. Off (the start): each picture is shown as soon as
  // it is whole, for the least delay.
  virtual void SetLipSync(bool on) = 0;
};

class DataChannel {
 public:
  virtual ~DataChannel() = default;
  virtual std::string Label() const = 0;
  virtual bool IsOpen() const = 0;

  // Handlers; set them inside PeerConnection::OnDataChannel. OnOpen also fires when the
  // channel is already open at that time (channels opened by the remote side usually are).
  virtual void OnOpen(std::function<void()> fn) = 0;
  virtual void OnClose(std::function<void()> fn) = 0;
  virtual void OnText(std::function<void(std::string_view)> fn) = 0;
  virtual void OnBinary(std::function<void(std::span<const uint8_t>)> fn) = 0;
  virtual void OnBufferedAmountLow(std::function<void()> fn) = 0;

  // Sends never block: the stack queues without limit. Callers that send a lot keep
  // BufferedAmount() bounded themselves (pause above a mark, resume on the low event).
  // Safe from several threads. ErrClosed when the channel is not open.
  virtual base::Status SendText(std::string_view text) = 0;
  virtual base::Status SendBinary(std::span<const uint8_t> data) = 0;
  virtual uint64_t BufferedAmount() const = 0;
  virtual void SetBufferedAmountLowThreshold(uint64_t bytes) = 0;
  virtual void Close() = 0;
};

struct VideoOptions {
  bool high = false;                // ask for High profile (640c1f) instead of 42e01f
  std::string trackId = "screen";
  std::string streamId = "kestrelvane";
};

struct AudioOptions {
  // The capture source: a GStreamer element factory and its properties in text form.
  std::string source;
  std::vector<std::pair<std::string, std::string>> sourceProps;
  int bitrate = 32000;  // starting Opus bitrate, bits per second
  std::string streamId = "kestrelvane";
};

// The outgoing sound. Capture stays shut until Start.
class AudioTrack {
 public:
  virtual ~AudioTrack() = default;
  // The offer asked for Opus sound and the track is in the answer.
  virtual bool Negotiated() const = 0;
  // Opens the capture source; an error when it cannot (no sound server, no output device).
  virtual base::Status Start() = 0;
  virtual void SetBitrate(int bitsPerSecond) = 0;
};

// Readies, on a thread of its own, what the process's first connection would otherwise wait
// for while it answers: the stack's start and its DTLS certificate (an RSA key made once per
// process, a few hundred milliseconds on a busy machine). Owners call it when they start to
// serve; a connection made meanwhile waits for the same work, it is never done twice. The
// thread is handed to the caller, which keeps it while it serves: it must be joined before the
// process ends, while the libraries it uses are still there (empty after the first call).
[[nodiscard]] std::jthread Prepare();

class PeerConnection {
 public:
  static base::Result<std::shared_ptr<PeerConnection>> Create(const Config& config);
  virtual ~PeerConnection() = default;

  // The one outgoing video track. Call once, before SetRemoteOffer.
  virtual base::Result<std::shared_ptr<VideoTrack>> AddVideoTrack(const VideoOptions& opts) = 0;

  // The one outgoing audio track. Call once, after AddVideoTrack and before SetRemoteOffer. An
  // offer without an Opus audio section gets no audio track (Negotiated stays false).
  virtual base::Result<std::shared_ptr<AudioTrack>> AddAudioTrack(const AudioOptions& opts) = 0;

  // Handlers (set before SetRemoteOffer).
  virtual void OnStateChange(std::function<void(State)> fn) = 0;
  // Set: local candidates trickle through fn (gathering's end is not reported).
  virtual void OnLocalCandidate(std::function<void(const Candidate&)> fn) = 0;
  virtual void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn) = 0;
  // Reception reports about the video track (RTCP thread).
  virtual void OnReceptionReport(std::function<void(const ReceptionReport&)> fn) = 0;
  // The viewer asked for a key frame (picture loss, full intra request).
  virtual void OnKeyFrameRequest(std::function<void(KeyFrameReason)> fn) = 0;
  // The sound capture failed while running (the sound server went away); the rest goes on.
  virtual void OnAudioError(std::function<void(const std::string&)> fn) = 0;

  // Answering, step by step: the remote offer, the answer, the answer as local description.
  virtual base::Status SetRemoteOffer(std::string_view sdp) = 0;
  virtual base::Result<std::string> CreateAnswer() = 0;
  virtual base::Status SetLocalAnswer(std::string_view sdp) = 0;
  // Waits until candidate gathering has completed: ErrGatheringTimeout after limit, the
  // context's error when it is cancelled, ErrClosed when the connection closes meanwhile.
  virtual base::Status WaitGatheringComplete(const base::Context& ctx,
                                             std::chrono::milliseconds limit) = 0;
  // The current local description (after gathering it holds the candidates).
  virtual std::string LocalDescription() const = 0;
  // A remote candidate line ("candidate:..." or "a=candidate:..."); empty line: end of them.
  virtual base::Status AddCandidate(const Candidate& c) = 0;

  virtual State CurrentState() const = 0;

  // Stops everything: no callback runs after Close has returned (except when called from a
  // callback: then teardown finishes shortly after on a thread the connection owns, which a
  // later Close outside callbacks, or releasing the connection, waits for). Idempotent, any
  // thread.
  virtual void Close() = 0;
};

}  // namespace rtc
