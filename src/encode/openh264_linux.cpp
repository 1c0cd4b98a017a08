// The Linux encoder is OpenH264's.
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"
#include "encode/openh264.h"

namespace encode {

base::Result<std::unique_ptr<Encoder>> New(const Settings& s) {
  // There is no hardware path on Linux: the flag is accepted, and said once to be of no use.
  if (s.hardware) {
    static std::once_flag noted;
    std::call_once(noted, [] {
      base::Logf("encoder: hardware H.264 encoders are not supported on Linux; using the software encoder");
    });
  }
  return newOpenH264(s.width, s.height, s.fps, s.bitrate, s.high, s.quality);
}

std::jthread Prepare() {
  static std::once_flag once;
  std::jthread warm;
  std::call_once(once, [&warm] {
    warm = std::jthread([] {
      constexpr int kWidth = 640, kHeight = 360;
      auto enc = newOpenH264(kWidth, kHeight, 30, 1000000, false, 0);
      if (!enc) return;
      std::vector<uint8_t> black(static_cast<size_t>(kWidth) * kHeight * 3 / 2, 128);
      std::fill_n(black.begin(), static_cast<size_t>(kWidth) * kHeight, uint8_t{16});
      (void)(*enc)->Encode(black, std::chrono::nanoseconds(0), true);
      (*enc)->Close();
    });
  });
  return warm;
}

}  // namespace encode
