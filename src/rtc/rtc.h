// A thin WebRTC layer for the agent's sessions: one peer connection that answers a viewer's
// offer, sends one H.264 track (and, when asked, the computer's sound as an Opus track) and serves
// the data channels the viewer opens.
//
// Threads: every callback runs on a thread of the stack (signalling, streaming or the layer's
// own watchdog thread). Callbacks must return quickly and must never wait for another callback.
// Register handlers before Answer-side negotiation starts (SetRemoteOffer); data-channel
// handlers inside OnDataChannel. Close() may be called from anywhere, callbacks included.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"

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
  std::vector<IceServer> ice_servers;
  // A connected peer from which nothing (RTCP) has arrived for this long is reported "failed".
  std::chrono::milliseconds dead_peer_timeout{6000};
};

enum class State { New, Connecting, Connected, Disconnected, Failed, Closed };
// "new", "connecting", "connected", "disconnected", "failed", "closed".
std::string_view StateName(State s);

// One local ICE candidate for trickling.
struct Candidate {
  std::string candidate;  // "candidate:..." (no "a=" prefix)
  std::string sdp_mid;
  int sdp_mline_index = 0;
  std::string username_fragment;
};

// One reception report block about our video stream, from a receiver or sender report.
struct ReceptionReport {
  uint32_t ssrc = 0;           // the stream reported on
  uint8_t fraction_lost = 0;   // lost fraction × 256
  int32_t packets_lost = 0;    // cumulative, 24-bit signed
  uint32_t highest_seq = 0;    // extended highest sequence number received
  uint32_t jitter = 0;
  uint32_t lsr = 0;            // middle 32 bits of the last sender report's NTP time
  uint32_t dlsr = 0;           // delay since that sender report, 1/65536 s
};

enum class KeyFrameReason { PictureLoss, FullIntra, Upstream };

class VideoTrack {
 public:
  virtual ~VideoTrack() = default;
  // Sends one H.264 access unit in Annex-B form (start codes, SPS/PPS before IDRs). The time
  // stamp is taken from the stack's clock; duration is the time the picture stands for.
  // ErrClosed after Close; an error before the track is negotiated.
  virtual base::Status WriteSample(std::span<const uint8_t> access_unit,
                                   std::chrono::nanoseconds duration) = 0;
  // The negotiated payload type and profile-level-id ("42e01f", "640c1f"); empty before.
  virtual int PayloadType() const = 0;
  virtual std::string Profile() const = 0;
  virtual uint32_t Ssrc() const = 0;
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
  std::string track_id = "screen";
  std::string stream_id = "kestrelvane";
};

struct AudioOptions {
  // The capture source: a GStreamer element factory and its properties in text form.
  std::string source;
  std::vector<std::pair<std::string, std::string>> source_props;
  int bitrate = 32000;  // starting Opus bitrate, bits per second
  std::string stream_id = "kestrelvane";
};

// The outgoing sound. Capture stays shut until Start.
class AudioTrack {
 public:
  virtual ~AudioTrack() = default;
  // The offer asked for Opus sound and the track is in the answer.
  virtual bool Negotiated() const = 0;
  // Opens the capture source; an error when it cannot (no sound server, no output device).
  virtual base::Status Start() = 0;
  virtual void SetBitrate(int bits_per_second) = 0;
};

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

// Helpers on SDP and ICE server text (no stack needed).
namespace sdp {

// The chosen H.264 format of an offer.
struct H264Format {
  int payload_type = 0;
  std::string profile;  // the profile-level-id we answer with: "42e01f" or "640c1f"
  int playout_delay_id = 0;  // the offer's id of the playout-delay header extension; 0: not offered
};

// The offer's H.264 payload type with packetization-mode=1 for the wanted profile: High
// (profile_idc 0x64) when want_high and offered, else constrained baseline (42e0xx or 4200xx
// with the constraint flag). The answer always names "42e01f" or "640c1f".
base::Result<H264Format> ChooseH264(std::string_view offer, bool want_high);

// The header extension by which a sender asks the receiver to hold frames for no longer than
// it says (rtc/playout_delay.h).
inline constexpr const char* kPlayoutDelayUri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

// The id (1 to 14, the one-byte header form) that the offer's video section gives the header
// extension uri ("a=extmap:<id>[/<direction>] <uri>"); 0 when it offers none there.
int VideoExtmapId(std::string_view offer, std::string_view uri);

// The offer's Opus payload type (rtpmap "opus/48000/2") in its first audio section, when that
// section wants to receive; 0 otherwise.
struct OpusFormat {
  int payload_type = 0;
};
OpusFormat ChooseOpus(std::string_view offer);
// The caps of the Opus stream as answered: 48 kHz stereo, in-band FEC.
std::string OpusRtpCaps(int payload_type);

// True when any fmtp line offers High profile (profile-level-id=640c) with packetization-mode=1.
bool OfferSupportsHigh(std::string_view offer);

// The value of "a=mid:" of m-line index mline (0-based), empty when absent.
std::string MidOf(std::string_view sdp, int mline);
// The value of "a=ice-ufrag:" for that m-line (or the session level).
std::string UfragOf(std::string_view sdp, int mline);

// An ICE server URL in the form the stack takes: "stun://host:port",
// "turn://user:pass@host:port?transport=udp" (user and password percent-escaped).
// Nothing for schemes other than stun, turn and turns.
std::optional<std::string> StackIceUrl(std::string_view url, std::string_view username,
                                       std::string_view credential);

}  // namespace sdp

// RTCP parsing of one compound packet.
namespace rtcp {

struct Parsed {
  std::vector<ReceptionReport> reports;  // from RR and SR packets
  bool picture_loss = false;             // PLI for media_ssrc
  bool full_intra = false;               // FIR naming media_ssrc
};

// Parses what concerns media_ssrc (0: any stream). Malformed packets end the parse; what was
// read before is kept.
Parsed Parse(std::span<const uint8_t> compound, uint32_t media_ssrc);

}  // namespace rtcp

}  // namespace rtc
