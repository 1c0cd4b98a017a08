/*
 * Turns a preset name and picture size into bitrate limits, and moves a target within such limits
 * as receiver reports arrive. reset() has to come first, since report() does nothing while hi_ is
 * 0. rttFromReport() supplies the round-trip time that report() weighs together with the loss; 0
 * means unknown in both.
 */
#include "session/quality.h"

#include <algorithm>

#include "base/text.h"

namespace session {

preset presetFor(std::string_view name, int64_t pixels, int64_t cfgBitrate) {
  // 1920 × 1080 gives 1; 3840 × 2160 would give 4 and is held at 2.2, so the default maximum of
  // 30.8 million is then cut to 30 million.
  const double d = std::clamp(static_cast<double>(pixels) / 2073600.0, 0.6, 2.2);
  auto mbps = [d](double factor) { return static_cast<int64_t>(factor * d * 1000000.0); };
  const std::string n = base::LowerASCII(name);
  if (n == "balanced")
    return {1200000, mbps(5), static_cast<int64_t>(static_cast<double>(cfgBitrate) * d), false, 0, 50};
  if (n == "best") return {3000000, mbps(10), std::min<int64_t>(mbps(24), 45000000), true, 0, 80};
  if (n == "fast") return {600000, 2000000, 3000000, false, 1600, 30};
  return {1200000, mbps(5), std::min<int64_t>(mbps(14), 30000000), false, 0, 60};
}

// The match is exact, so callers lower the case first; presetFor() does that itself.
bool isPresetName(std::string_view name) {
  return name == "auto" || name == "best" || name == "balanced" || name == "fast";
}

void rateControl::reset(int64_t lo, int64_t start, int64_t hi) {
  std::lock_guard lock(mu_);
  lo_ = lo;
  hi_ = std::max(lo, hi);
  cur_ = std::clamp(static_cast<double>(start), static_cast<double>(lo_), static_cast<double>(hi_));
  minRTT_ = 0;
  holdUntil_ = {};
  lastCut_ = {};
  cutOnce_ = false;
}

void rateControl::setLimits(int64_t lo, int64_t hi) {
  std::lock_guard lock(mu_);
  lo_ = lo;
  hi_ = std::max(lo, hi);
  cur_ = std::clamp(cur_, static_cast<double>(lo_), static_cast<double>(hi_));
}

int64_t rateControl::target() {
  std::lock_guard lock(mu_);
  return static_cast<int64_t>(cur_);
}

double rateControl::minRTT() {
  std::lock_guard lock(mu_);
  return minRTT_;
}

void rateControl::report(clock::time_point now, double loss, double rtt) {
  using namespace std::chrono;
  std::lock_guard lock(mu_);
  if (hi_ == 0) return;
  if (rtt > 0) {
    // A lower time is taken at once, a higher one moves the minimum by 1 % of the gap: 0.05 with a
    // report of 0.30 becomes 0.0525, and 0.30 then counts as congestion.
    if (minRTT_ == 0 || rtt < minRTT_) {
      minRTT_ = rtt;
    } else {
      minRTT_ += 0.01 * (rtt - minRTT_);
    }
  }
  const bool congestion = rtt > 0 && rtt > minRTT_ + 0.2 && rtt > 2 * minRTT_;
  if (loss >= 0.08 || congestion) {
    // "No cut yet" counts as long ago, whatever the clock's epoch.
    if (!cutOnce_ || now - lastCut_ >= 1s) {
      cur_ *= loss >= 0.2 ? 0.7 : 0.85;
      lastCut_ = now;
      cutOnce_ = true;
    }
    // Renewed even when the cut was skipped, so raises wait until 4 s after the last bad report.
    holdUntil_ = now + 4s;
  } else if (loss >= 0.02) {
    holdUntil_ = now + 2s;
  } else if (now > holdUntil_) {
    cur_ *= 1.06;
  }
  cur_ = std::clamp(cur_, static_cast<double>(lo_), static_cast<double>(hi_));
}

double rttFromReport(uint32_t lsr, uint32_t dlsr, uint64_t ntp) {
  if (lsr == 0) return 0;
  const auto middle = static_cast<uint32_t>(ntp >> 16);
  // Units are 1/65536 s: middle 0x1C000, lsr 0x10000 and dlsr 0x8000 leave 0x4000, or 0.25 s. A
  // slightly negative result wraps to a huge one, which the 10 s limit turns into 0.
  const uint32_t diff = middle - lsr - dlsr;  // modulo 2^32
  const double rtt = diff / 65536.0;
  return rtt > 0 && rtt <= 10 ? rtt : 0;
}

uint64_t ntpNow() {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  const uint64_t secs = static_cast<uint64_t>(ns / 1000000000) + 2208988800ULL;  // 1900 → 1970
  const uint64_t frac = (static_cast<uint64_t>(ns % 1000000000) << 32) / 1000000000ULL;
  return (secs << 32) | frac;
}

double rttFromReport(uint32_t lsr, uint32_t dlsr) { return rttFromReport(lsr, dlsr, ntpNow()); }

}  // namespace session
