// Compound RTCP packets from the viewer: reception reports and key-frame requests. The first four
// bytes name the stream the agent sends (0: any).
#include "fuzz.h"
#include "rtc/rtcp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint32_t ssrc = uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16 | uint32_t(data[2]) << 8 | data[3];
  // An exact copy, so that a read past the packet's end is seen by the sanitizer.
  std::vector<uint8_t> packet(data + 4, data + size);
  auto parsed = rtc::rtcp::Parse(packet, ssrc);
  // 24-byte blocks: no more reports than the packet can hold.
  FUZZ_CHECK(parsed.reports.size() * 24 <= packet.size());
  for (const auto& r : parsed.reports) {
    if (ssrc != 0) FUZZ_CHECK(r.ssrc == ssrc);
    FUZZ_CHECK(r.packetsLost >= -(1 << 23) && r.packetsLost < (1 << 23));
  }
  auto any = rtc::rtcp::Parse(packet, 0);
  FUZZ_CHECK(any.reports.size() >= parsed.reports.size());
  if (parsed.pictureLoss) FUZZ_CHECK(any.pictureLoss);
  if (parsed.fullIntra) FUZZ_CHECK(any.fullIntra);
  return 0;
}
