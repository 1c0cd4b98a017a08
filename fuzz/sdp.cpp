// The SDP helpers on any text: H.264 format choice and High detection, profile-level-ids and
// the caps made from them, mids and user fragments, and the ICE server URLs handed to the stack
// (the first lines of the input are taken as URL, user name and credential).
#include "fuzz.h"
#include "rtc/h264_profile.h"
#include "rtc/sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::text(data, size);
  for (bool high : {false, true}) {
    auto f = rtc::sdp::ChooseH264(in, high);
    if (f) {
      FUZZ_CHECK(f->payloadType >= 0 && f->payloadType <= 127);
      FUZZ_CHECK(rtc::sdp::ParseProfileLevelId(f->profile).has_value());
    }
  }
  const bool hasHigh = rtc::sdp::OfferSupportsHigh(in);
  if (auto f = rtc::sdp::ChooseH264(in, true); f && f->profile.starts_with("640c")) FUZZ_CHECK(hasHigh);
  for (int m = -1; m < 3; m++) {
    (void)rtc::sdp::MidOf(in, m);
    (void)rtc::sdp::UfragOf(in, m);
  }
  // Every six-character window as a profile-level-id.
  for (size_t i = 0; i + 6 <= in.size() && i < 64; i++) {
    auto plid = in.substr(i, 6);
    const bool valid = rtc::sdp::ParseProfileLevelId(plid).has_value();
    (void)rtc::sdp::CapsProfileLevel(plid);
    (void)rtc::sdp::H264StreamCaps(plid);
    FUZZ_CHECK(valid == !rtc::sdp::H264RtpCaps(96, plid).empty());
  }
  auto parts = fuzz::split(in, "\n");
  auto part = [&](size_t i) { return i < parts.size() ? parts[i] : std::string_view(); };
  if (auto url = rtc::sdp::StackIceUrl(part(0), part(1), part(2))) {
    FUZZ_CHECK(url->starts_with("stun://") || url->starts_with("turn://") || url->starts_with("turns://"));
    if (!url->starts_with("stun://")) {
      // The user name and credential are escaped: they end at the first '@'.
      const size_t start = url->find("://") + 3;
      const size_t at = url->find('@', start);
      FUZZ_CHECK(at != std::string::npos);
      FUZZ_CHECK(url->substr(start, at - start).find_first_of("/?#") == std::string::npos);
    }
  }
  return 0;
}
