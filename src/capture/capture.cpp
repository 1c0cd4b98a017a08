/*
 * Supplies the platform-neutral parts of screen capture: ordering displays, packing pixel rows,
 * converting time-outs and deciding whether to wait for the next screen change. These work only on
 * their arguments. The one shared state is the grant flag, atomic so that threads may set and read
 * it concurrently.
 */
#include "capture/capture.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

namespace capture {

namespace {
std::atomic<bool> rememberGrant{true};
}  // namespace

void SetRememberGrant(bool remember) { rememberGrant = remember; }
bool RememberGrant() { return rememberGrant; }

const base::Error ErrAccessLost = base::Error::Sentinel("desktop duplication access lost");

void SortPrimaryFirst(std::vector<Display>& displays) {
  std::stable_sort(displays.begin(), displays.end(),
                   [](const Display& a, const Display& b) { return a.Primary && !b.Primary; });
}

std::vector<size_t> OrderCandidates(const std::vector<Display>& candidates, const std::string& name) {
  // The lowest score is tried first. For the name "B" with A at (0,0) and B at (1920,0), the
  // scores are 1 and 0, so the order is 1, 0.
  auto score = [&](const Display& d) {
    if (!name.empty() && d.Name == name) return 0;
    if (IsPrimary(d.X, d.Y)) return 1;
    return 2;
  };
  std::vector<size_t> order(candidates.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return score(candidates[a]) < score(candidates[b]); });
  return order;
}

void CopyRows(uint8_t* dst, const uint8_t* src, int width, int height, size_t srcPitch) {
  const size_t row = static_cast<size_t>(width) * 4;
  // Equal pitches mean there is no padding, so one copy does.
  if (srcPitch == row) {
    std::memcpy(dst, src, row * static_cast<size_t>(height));
    return;
  }
  for (int r = 0; r < height; ++r) std::memcpy(dst + static_cast<size_t>(r) * row, src + r * srcPitch, row);
}

uint32_t TimeoutMillis(std::chrono::nanoseconds timeout) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  // Since the conversion truncates, 0.9 ms also ends up as 0, a time-out without waiting.
  if (ms <= 0) return 0;
  if (ms > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(ms);
}

base::Json ToJson(const Display& d) {
  base::Json j;
  j["name"] = d.Name;
  j["x"] = d.X;
  j["y"] = d.Y;
  j["w"] = d.W;
  j["h"] = d.H;
  j["primary"] = d.Primary;
  return j;
}

std::chrono::nanoseconds WaitForNextChange(std::span<const std::chrono::nanoseconds> gaps, std::chrono::nanoseconds age) {
  using namespace std::chrono_literals;
  if (gaps.size() < kSteadyGaps) return 0ns;
  const auto recent = gaps.last(kSteadyGaps);
  const auto [lo, hi] = std::minmax_element(recent.begin(), recent.end());
  // The 1.5x limit in whole numbers: gaps of 16 and 24 ms pass (48 against 48), 16 and 25 ms do
  // not (50 against 48).
  if (*lo <= 0ns || *hi > 100ms || *hi * 2 > *lo * 3) return 0ns;
  std::chrono::nanoseconds sum{0};
  for (auto g : recent) sum += g;
  const auto pace = sum / static_cast<int64_t>(recent.size());
  // With a pace of 40 ms, an age of 5 ms gives no wait, 15 ms gives 27 ms, and from 42 ms on the
  // change is overdue and the result is zero again.
  if (age < pace / 4) return 0ns;
  const auto left = pace - age + 2ms;
  return left > 0ns ? left : 0ns;
}

}  // namespace capture
