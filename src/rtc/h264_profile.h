// H.264 profile-level-id, the SDP format parameter ("42e01f"), and the GStreamer caps that name
// the same profile and level. Portable: no stack needed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rtc::sdp {

struct ProfileLevel {
  uint8_t profileIdc = 0;  // 0x42 baseline, 0x4d main, 0x58 extended, 0x64 high
  uint8_t constraints = 0;  // the profile-iop octet (constraint_set flags)
  uint8_t levelIdc = 0;    // level × 10 (31: level 3.1)
};

// A profile-level-id of exactly six hex digits (either case); nothing for anything else.
std::optional<ProfileLevel> ParseProfileLevelId(std::string_view plid);

// ",profile=<name>,level=(string)<level>" as the H.264 caps of GStreamer name them
// ("42e01f": constrained-baseline, 3.1). Empty for an invalid id or a profile without a name.
std::string CapsProfileLevel(std::string_view plid);

// The caps of the H.264 stream handed to the payloader: byte-stream, one access unit per
// buffer, the profile and level of plid (none when it names none).
std::string H264StreamCaps(std::string_view plid);

// The sending transceiver's codec preferences: H.264 RTP with packetization-mode 1 under the
// given payload type and profile-level-id. Empty when plid is not a valid profile-level-id.
std::string H264RtpCaps(int payloadType, std::string_view plid);

}  // namespace rtc::sdp
