// RTCP as far as the video sender needs it: the reception reports about its stream and the
// viewer's requests for a key frame.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace rtc {

// One reception report block about our video stream, from a receiver or sender report.
struct ReceptionReport {
  uint32_t ssrc = 0;           // the stream reported on
  uint8_t fractionLost = 0;   // lost fraction × 256
  int32_t packetsLost = 0;    // cumulative, 24-bit signed
  uint32_t highestSeq = 0;    // extended highest sequence number received
  uint32_t jitter = 0;
  uint32_t lsr = 0;            // middle 32 bits of the last sender report's NTP time
  uint32_t dlsr = 0;           // delay since that sender report, 1/65536 s
};

// RTCP parsing of one compound packet.
namespace rtcp {

struct Parsed {
  std::vector<ReceptionReport> reports;  // from RR and SR packets
  bool pictureLoss = false;             // PLI for media_ssrc
  bool fullIntra = false;               // FIR naming media_ssrc
};

// Parses what concerns media_ssrc (0: any stream). Malformed packets end the parse; what was
// read before is kept.
Parsed Parse(std::span<const uint8_t> compound, uint32_t mediaSsrc);

}  // namespace rtcp

}  // namespace rtc
