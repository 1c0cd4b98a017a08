// The computer's sound for a viewer: where it is captured (what the default output plays, as a
// GStreamer source the WebRTC layer builds), when capture runs, how much of the link it gets,
// and what the viewer is told about it.
//
// Capture runs only inside a live session whose viewer has the right to hear and whose offer
// asked for sound; when the computer has no sound server or output device the session goes on
// with video only and says so once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace audio {

// The format sent: Opus, 48 kHz stereo, 20 ms frames, in-band forward error correction.
inline constexpr int kSampleRate = 48000;
inline constexpr int kChannels = 2;
inline constexpr int kFrameMs = 20;

// Where the computer's sound comes from: a GStreamer source element and its properties (set
// by their text form). The platform's backend says which.
struct Capture {
  std::string element;  // factory name
  std::vector<std::pair<std::string, std::string>> props;
  std::string what;  // for the log
};
// Linux: what the default output plays (the monitor of PulseAudio's, or PipeWire's Pulse
// server's, default sink). Windows: the default render endpoint in loopback (WASAPI).
Capture DefaultCapture();

// The sound of one session, as the viewer is told in "info".
enum class State {
  NoRight,     // the viewer was not given sound
  TurnedOff,   // sound is turned off at the computer (-no-audio)
  NotAsked,    // the viewer's offer asked for no sound
  Waiting,     // granted and negotiated; capture starts when the connection is up
  On,          // capturing and sending
  Unavailable, // no sound server or output device: video only
};
std::string_view StateName(State s);  // "off", "disabled", "unrequested", "starting", "on", "unavailable"

// The state before the connection is up: enabled is the computer's setting, right the viewer's.
State Initial(bool enabled, bool right, bool negotiated);
// True when the capture should run: the right, a negotiated track, a live connection, and no
// failure seen (a failed capture is not tried again in that session).
bool CaptureRuns(bool right, bool negotiated, bool live, bool failed);

// {"on": bool, "state": StateName, "why": text for the viewer (empty when on)}.
base::Json InfoJSON(State s);

// The link's bitrate split between sound and picture. Sound comes first: it keeps a few tens of
// kbit/s when the link is poor and grows with it; the picture gets the rest.
struct Share {
  int64_t audio = 0;
  int64_t video = 0;
};
Share ShareBitrate(int64_t total, bool audioOn);

}  // namespace audio
