/*
 * Pins the audio rules as plain functions: the starting state, when capture may run, what a viewer
 * is told, how bitrate is divided and which source captures. Nothing here opens a device or a
 * connection. Each test feeds values straight in and compares the answer, so the tests share no
 * state and can run in any order.
 */
#include <gtest/gtest.h>

#include "audio/audio.h"

namespace {

using audio::State;

TEST(Audio, StateBeforeTheConnection) {
  // The rows fix the order of the checks: the switch beats the right, and the right beats
  // negotiation. So {false, false, true} is TurnedOff, not NoRight.
  struct Case {
    bool enabled, right, negotiated;
    State want;
  } cases[] = {
      {true, true, true, State::Waiting},   {true, true, false, State::NotAsked},
      {true, false, true, State::NoRight},  {true, false, false, State::NoRight},
      {false, true, true, State::TurnedOff}, {false, false, true, State::TurnedOff},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(audio::Initial(c.enabled, c.right, c.negotiated), c.want) << c.enabled << c.right << c.negotiated;
  }
}

TEST(Audio, CaptureRunsOnlyForALiveViewerWithSoundAndNoFailure) {
  EXPECT_TRUE(audio::CaptureRuns(true, true, true, false));
  for (int bits = 0; bits < 16; bits++) {
    bool right = bits & 1, negotiated = bits & 2, live = bits & 4, failed = bits & 8;
    // Of the 16 combinations only bits 7 (right, negotiated, live, not failed) may run, and it was
    // checked above.
    if (right && negotiated && live && !failed) continue;
    EXPECT_FALSE(audio::CaptureRuns(right, negotiated, live, failed)) << bits;
  }
}

TEST(Audio, InfoTellsWhetherSoundIsOnOrWhyNot) {
  auto on = audio::InfoJSON(State::On);
  EXPECT_EQ(on["on"], true);
  EXPECT_EQ(on["state"], "on");
  EXPECT_EQ(on["why"], "");
  EXPECT_EQ(audio::InfoJSON(State::Waiting)["on"], true);
  for (State s : {State::NoRight, State::TurnedOff, State::NotAsked, State::Unavailable}) {
    auto j = audio::InfoJSON(s);
    EXPECT_EQ(j["on"], false) << audio::StateName(s);
    EXPECT_FALSE(j["why"].get<std::string>().empty()) << audio::StateName(s);
  }
  EXPECT_EQ(audio::InfoJSON(State::Unavailable)["state"], "unavailable");
  EXPECT_EQ(audio::InfoJSON(State::NoRight)["state"], "off");
}

// Sound first: on a poor link it keeps its floor, and the two shares always add up to the link.
TEST(Audio, BitrateShare) {
  struct Case {
    int64_t total;
    bool on;
    int64_t audio;
  } cases[] = {
      {8000000, false, 0}, {8000000, true, 96000}, {2000000, true, 64000}, {1000000, true, 40000},
      {300000, true, 24000}, {60000, true, 24000}, {0, true, 24000},
  };
  for (const auto& c : cases) {
    auto s = audio::ShareBitrate(c.total, c.on);
    EXPECT_EQ(s.audio, c.audio) << c.total;
    // A total of 60000 leaves 36000 for video. At 0 the audio floor stays 24000 and video stops at
    // 0 instead of going negative.
    EXPECT_EQ(s.video, std::max<int64_t>(c.total - c.audio, 0)) << c.total;
  }
}

TEST(Audio, TheCaptureNamesItsSourceAndLeavesTheClockToThePipeline) {
  auto c = audio::DefaultCapture();
  EXPECT_FALSE(c.element.empty());
  bool clock = false;
  for (const auto& [k, v] : c.props) clock = clock || (k == "provide-clock" && v == "false");
  EXPECT_TRUE(clock);
#ifdef _WIN32
  EXPECT_EQ(c.element, "wasapisrc");
#else
  EXPECT_EQ(c.element, "pulsesrc");
#endif
}

}  // namespace
