// Quality presets and the per-session bitrate controller driven by receiver reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace session {

// What a quality preset asks of the encoder for a picture of a given size.
struct preset {
  int64_t minBitrate;
  int64_t startBitrate;
  int64_t maxBitrate;
  bool keepFullSize;  // a large picture is not halved on the software encoder
  int maxWidth;       // 0: none
  int quality;        // encoder quality 0..100
};

// The valid preset names are "auto", "best", "balanced" and "fast"; any other is "auto".
preset presetFor(std::string_view name, int64_t pixels, int64_t cfgBitrate);
bool isPresetName(std::string_view name);

// Bitrate controller: loss and a rising round-trip time cut the target (at most once a second),
// clean reports after a hold raise it by 6 % each; it stays within the preset's limits.
// Every operation takes the lock for its whole body.
class rateControl {
 public:
  using clock = std::chrono::steady_clock;

  void reset(int64_t lo, int64_t start, int64_t hi);
  void setLimits(int64_t lo, int64_t hi);
  int64_t target();
  // loss is the fraction lost (0..1), rtt seconds (0 when unknown).
  void report(clock::time_point now, double loss, double rtt);

  // For tests: the smoothed minimum round-trip time.
  double minRTT();

 private:
  std::mutex mu_;
  int64_t lo_ = 0;
  int64_t hi_ = 0;  // 0: not configured yet
  double cur_ = 0;
  double minRTT_ = 0;
  clock::time_point holdUntil_{};
  clock::time_point lastCut_{};
  bool cutOnce_ = false;
};

// Round-trip time in seconds from a reception report's last-sender-report and delay fields,
// 0 when unknown. ntpNow is the current NTP time (seconds since 1900 in the high 32 bits).
double rttFromReport(uint32_t lsr, uint32_t dlsr, uint64_t ntpNow);
double rttFromReport(uint32_t lsr, uint32_t dlsr);
uint64_t ntpNow();

}  // namespace session
