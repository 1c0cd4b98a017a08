// Parsing of compound RTCP packets: reception reports and key-frame requests.
#include "rtc/rtcp.h"

namespace rtc::rtcp {
namespace {

uint32_t Be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

void ReadBlocks(const uint8_t* p, size_t len, int count, uint32_t mediaSsrc, Parsed& out) {
  for (int i = 0; i < count && len >= 24; i++, p += 24, len -= 24) {
    ReceptionReport r;
    r.ssrc = Be32(p);
    r.fractionLost = p[4];
    uint32_t lost = uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7];
    r.packetsLost = (lost & 0x800000) ? int32_t(lost | 0xFF000000u) : int32_t(lost);
    r.highestSeq = Be32(p + 8);
    r.jitter = Be32(p + 12);
    r.lsr = Be32(p + 16);
    r.dlsr = Be32(p + 20);
    if (mediaSsrc == 0 || r.ssrc == mediaSsrc) out.reports.push_back(r);
  }
}

}  // namespace

Parsed Parse(std::span<const uint8_t> data, uint32_t mediaSsrc) {
  Parsed out;
  const uint8_t* p = data.data();
  size_t left = data.size();
  while (left >= 4) {
    if ((p[0] >> 6) != 2) break;
    int count = p[0] & 0x1F;
    uint8_t type = p[1];
    size_t len = (size_t(p[2]) << 8 | p[3]) * 4 + 4;
    if (len > left) break;
    const uint8_t* body = p + 4;
    size_t bodyLen = len - 4;
    if (p[0] & 0x20) {  // padding: the last octet counts the padding octets
      size_t pad = p[len - 1];
      if (pad > bodyLen) break;
      bodyLen -= pad;
    }
    switch (type) {
      case 200:  // SR: sender SSRC, 20 octets of sender info, report blocks
        if (bodyLen >= 24) ReadBlocks(body + 24, bodyLen - 24, count, mediaSsrc, out);
        break;
      case 201:  // RR: sender SSRC, report blocks
        if (bodyLen >= 4) ReadBlocks(body + 4, bodyLen - 4, count, mediaSsrc, out);
        break;
      case 206:  // payload-specific feedback: sender SSRC, media SSRC, FCI
        if (bodyLen >= 8) {
          uint32_t target = Be32(body + 4);
          if (count == 1 && (mediaSsrc == 0 || target == mediaSsrc)) out.pictureLoss = true;
          if (count == 4) {
            // FIR names its streams in the FCI entries (SSRC, sequence, reserved).
            for (size_t off = 8; off + 8 <= bodyLen; off += 8) {
              if (mediaSsrc == 0 || Be32(body + off) == mediaSsrc) out.fullIntra = true;
            }
          }
        }
        break;
      default:
        break;
    }
    p += len;
    left -= len;
  }
  return out;
}

}  // namespace rtc::rtcp
