// Helpers on the SDP of a viewer's offer and on ICE server URLs: pure text work, no stack needed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace rtc {

namespace sdp {

// The chosen H.264 format of an offer.
struct H264Format {
  int payloadType = 0;
  std::string profile;  // the profile-level-id we answer with: "42e01f" or "640c1f"
  int playoutDelayId = 0;  // the offer's id of the playout-delay header extension; 0: not offered
};

// The offer's H.264 payload type with packetization-mode=1 for the wanted profile: High
// (profile_idc 0x64) when want_high and offered, else constrained baseline (42e0xx or 4200xx
// with the constraint flag). The answer always names "42e01f" or "640c1f".
base::Result<H264Format> ChooseH264(std::string_view offer, bool wantHigh);

// The header extension by which a sender asks the receiver to hold frames for no longer than
// it says (rtc/playout_delay.h).
inline constexpr const char* kPlayoutDelayUri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

// The id (1 to 14, the one-byte header form) that the offer's video section gives the header
// extension uri ("a=extmap:<id>[/<direction>] <uri>"); 0 when it offers none there.
int VideoExtmapId(std::string_view offer, std::string_view uri);

// The offer's Opus payload type (rtpmap "opus/48000/2") in its first audio section, when that
// section wants to receive; 0 otherwise.
struct OpusFormat {
  int payloadType = 0;
};
OpusFormat ChooseOpus(std::string_view offer);
// The caps of the Opus stream as answered: 48 kHz stereo, in-band FEC.
std::string OpusRtpCaps(int payloadType);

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

}  // namespace rtc
