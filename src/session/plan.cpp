/*
 * Decides encoder settings, repeats, capture times and bitrate changes from the arguments alone.
 * The caller keeps the times and the step between calls and passes them back in.
 */
#include "session/plan.h"

#include <algorithm>
#include <cmath>

namespace session {

using namespace std::chrono_literals;

encoderPlan planEncoder(int W, int H, const std::string& presetName, const preset& p, const config& cfg,
                        encoderKindValue kind) {
  // Widened before multiplying, so that the product cannot overflow int.
  const bool large = int64_t{W} * H > kLargePicture;
  const bool software = kind == encoderKindValue::software;
  encoderPlan plan;
  plan.preset = presetName;
  plan.fps = cfg.FPS;
  if (p.maxWidth > 0 && W > p.maxWidth) {
    plan.scale = 2;
  } else if (large && software && !p.keepFullSize) {
    plan.scale = 2;
  } else if (large && software) {
    plan.fps = std::min(plan.fps, 15);
  }
  plan.quality = p.quality;
  // An unknown kind is capped like software here, though it keeps its size and frame rate above.
  if (large && kind != encoderKindValue::hardware) plan.quality = std::min(plan.quality, 40);
  // Clearing the lowest bit keeps the size even: 1702 halved is 851, which becomes 850.
  plan.width = (W / plan.scale) & ~1;
  plan.height = (H / plan.scale) & ~1;
  return plan;
}

repeatDecision repeatDue(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point lastNew,
                         std::chrono::steady_clock::time_point lastSent, int step) {
  static constexpr std::chrono::steady_clock::duration kSteps[] = {120ms, 300ms, 700ms, 1500ms};
  constexpr int kStepCount = static_cast<int>(std::size(kSteps));
  if (step < kStepCount) {
    // One step per call: at step 1, 300 ms after the last new picture gives a repeat and step 2.
    if (now - lastNew >= kSteps[step]) return {true, step + 1};
    return {false, step};
  }
  return {now - lastSent >= 2s, step};
}

std::chrono::steady_clock::time_point nextCaptureDue(std::chrono::steady_clock::time_point due,
                                                     std::chrono::steady_clock::time_point frameAt,
                                                     std::chrono::steady_clock::duration interval) {
  // With a 40 ms interval and due at 100, a frame at 105 gives 140, one at 130 gives 150.
  return std::max(due + interval, frameAt + interval / 2);
}

bitrateDecision bitrateDue(int64_t current, int64_t target, std::chrono::steady_clock::duration sinceLastChange) {
  const bool first = current == 0 && target != 0;
  const double change =
      current == 0 ? 0 : std::abs(static_cast<double>(target - current)) / static_cast<double>(current);
  // From 2000000 to 2600000 is 30 %: set after 1.5 s, with a rebuild allowed only from 6 s.
  if (!(first || change > 0.1) || sinceLastChange < 1500ms) return {};
  return {true, (first || change > 0.25) && sinceLastChange >= 6s};
}

}  // namespace session
