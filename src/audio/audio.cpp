/*
 * Works out a session's sound from plain values: its starting state, whether capture should run,
 * what the viewer is told and how the link's bitrate is divided. No function here keeps data
 * between calls, so the caller holds the State and passes it in. InfoJSON takes its state word
 * from StateName, so the two can't disagree.
 */
#include "audio/audio.h"

#include <algorithm>

namespace audio {

std::string_view StateName(State s) {
  switch (s) {
    case State::NoRight: return "off";
    case State::TurnedOff: return "disabled";
    case State::NotAsked: return "unrequested";
    case State::Waiting: return "starting";
    case State::On: return "on";
    case State::Unavailable: return "unavailable";
  }
  return "off";
}

// The first condition that fails decides, so sound turned off at the computer is reported even
// when the right is missing too.
State Initial(bool enabled, bool right, bool negotiated) {
  if (!enabled) return State::TurnedOff;
  if (!right) return State::NoRight;
  if (!negotiated) return State::NotAsked;
  return State::Waiting;
}

bool CaptureRuns(bool right, bool negotiated, bool live, bool failed) {
  return right && negotiated && live && !failed;
}

base::Json InfoJSON(State s) {
  base::Json j;
  j["on"] = s == State::On || s == State::Waiting;
  j["state"] = std::string(StateName(s));
  switch (s) {
    case State::NoRight: j["why"] = "Sound isn't part of the access you were given."; break;
    case State::TurnedOff: j["why"] = "Sound is turned off on this computer."; break;
    case State::NotAsked: j["why"] = "This viewer did not ask for sound."; break;
    case State::Unavailable: j["why"] = "The computer has no sound to share (no output device or sound server)."; break;
    default: j["why"] = ""; break;
  }
  return j;
}

Share ShareBitrate(int64_t total, bool audioOn) {
  Share s;
  total = std::max<int64_t>(total, 0);
  if (!audioOn) {
    s.video = total;
    return s;
  }
  // Speech stays clear at 24 kbit/s; music wants 64 to 96. Never more than a quarter of the link
  // unless the link is so poor that only the floor is left.
  int64_t a = 24000;
  if (total >= 4000000) {
    a = 96000;
  } else if (total >= 1500000) {
    a = 64000;
  } else if (total >= 600000) {
    a = 40000;
  }
  // At 1,000,000 sound gets 40,000 and the picture 960,000. At 20,000 the floor still gives sound
  // 24,000, and the picture's share is held at 0.
  a = std::max<int64_t>(24000, std::min(a, total / 4));
  s.audio = a;
  s.video = std::max<int64_t>(total - a, 0);
  return s;
}

}  // namespace audio
