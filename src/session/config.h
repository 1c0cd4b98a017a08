// The limits of a run that streams, handed to every session.
#pragma once

#include <chrono>
#include <cstdint>

namespace session {

struct config {
  int FPS = 30;
  int64_t Bitrate = 8000000;
  bool Audio = true;  // viewers with the right hear the computer's sound (-no-audio: never)
  // How long the question at the computer waits for an answer (tests shorten the minute).
  std::chrono::milliseconds AskTimeout{60'000};
};

}  // namespace session
