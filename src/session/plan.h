// The media loop's decisions as pure functions: which encoder a picture needs, when a still
// picture is sent again, and when the encoder follows the rate control.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "session/config.h"
#include "session/quality.h"

namespace session {

// The process-wide encoder kind: what the first encoder of the process turned out to be.
enum class encoderKindValue : int { unknown = 0, hardware = 1, software = 2 };

// What the encoder for one picture must be. Two plans that compare equal can share an encoder;
// anything else (size, scale, frame rate, quality or preset) needs a new one.
struct encoderPlan {
  int width = 0;   // of the encoded picture, even
  int height = 0;
  int scale = 1;   // the captured picture is divided by this
  int fps = 30;
  int quality = 60;
  std::string preset;

  bool operator==(const encoderPlan&) const = default;
};

// Pictures above this many pixels are large (2560 × 1600 is not).
inline constexpr int64_t kLargePicture = 4096000;

// The plan for a captured picture of W × H with the preset named (already known to be valid)
// and the encoder kind the process has found so far.
encoderPlan planEncoder(int W, int H, const std::string& presetName, const preset& p, const config& cfg,
                        encoderKindValue kind);

// Still pictures are sent again 120, 300, 700 and 1500 ms after the last new one, then every
// 2 s after the last sent one; step counts the repeats made since the last new picture.
struct repeatDecision {
  bool repeat = false;
  int step = 0;  // the step to keep
};
repeatDecision repeatDue(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point lastNew,
                         std::chrono::steady_clock::time_point lastSent, int step);

// When the next capture may start, after a picture captured at frameAt was sent. Captures keep
// to a fixed schedule one interval apart (the previous due time plus one interval), so that the
// time a capture itself takes does not add to the interval and the frame rate holds; a loop
// that fell behind catches up, but never starts a capture sooner than half an interval after
// the last picture was taken.
std::chrono::steady_clock::time_point nextCaptureDue(std::chrono::steady_clock::time_point due,
                                                     std::chrono::steady_clock::time_point frameAt,
                                                     std::chrono::steady_clock::duration interval);

// Whether the encoder should take the rate control's target now: a change above 10 % (or a
// first target), at most every 1.5 s. When setting it fails, a change above 25 % (or a first
// target) rebuilds the encoder, at most every 6 s.
struct bitrateDecision {
  bool set = false;
  bool rebuildIfRefused = false;
};
bitrateDecision bitrateDue(int64_t current, int64_t target, std::chrono::steady_clock::duration sinceLastChange);

}  // namespace session
