// The body of the LAN mode's POST /api/offer, and what the agent reads from the offer's SDP
// before the WebRTC stack takes it: the H.264 format to answer with (both profiles), whether
// High is offered, and the mids and ICE user fragments that candidates are matched with.
#include "fuzz.h"
#include "lan/lan.h"
#include "rtc/h264_profile.h"
#include "rtc/sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto sdp = lan::offerSDP(fuzz::text(data, size));
  if (!sdp) return 0;
  for (bool high : {false, true}) {
    auto f = rtc::sdp::ChooseH264(*sdp, high);
    if (f) {
      FUZZ_CHECK(f->payloadType >= 0 && f->payloadType <= 127);
      // The answer names a profile the stack can parse.
      FUZZ_CHECK(rtc::sdp::ParseProfileLevelId(f->profile).has_value());
      FUZZ_CHECK(!rtc::sdp::H264RtpCaps(f->payloadType, f->profile).empty());
      (void)rtc::sdp::H264StreamCaps(f->profile);
      if (!high) FUZZ_CHECK(!f->profile.starts_with("64"));
    }
  }
  (void)rtc::sdp::OfferSupportsHigh(*sdp);
  for (int m = -1; m < 4; m++) {
    (void)rtc::sdp::MidOf(*sdp, m);
    (void)rtc::sdp::UfragOf(*sdp, m);
  }
  return 0;
}
