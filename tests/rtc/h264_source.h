// Synthetic H.264 for the tests: moving bars encoded with OpenH264 into Annex-B access units.
#pragma once

#include <cstdint>
#include <vector>

class ISVCEncoder;

namespace rtctest {

class H264Source {
 public:
  H264Source(int width, int height, int fps);
  ~H264Source();
  H264Source(const H264Source&) = delete;
  H264Source& operator=(const H264Source&) = delete;

  bool ok() const { return enc_ != nullptr; }
  // The next picture as one access unit (SPS and PPS come with IDR pictures); empty when the
  // encoder skipped it.
  std::vector<uint8_t> Next(bool key = false);
  static bool IsKey(const std::vector<uint8_t>& au);

 private:
  ISVCEncoder* enc_ = nullptr;
  int width_, height_, fps_;
  int64_t frame_ = 0;
  std::vector<uint8_t> yuv_;
};

}  // namespace rtctest
