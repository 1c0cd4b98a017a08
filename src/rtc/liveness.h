// Noticing a peer that has gone away without saying so: webrtcbin itself stays "connected"
// then. The decisions are plain (a clock, the connection's facts and a probe of the DTLS
// transports); a small thread of the connection asks them periodically.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "rtc/rtc.h"

namespace rtc {

class Liveness {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // What the connection knows at one look.
  struct Facts {
    bool closed = false;      // Close has begun
    bool reported = false;    // the peer was reported lost already
    State state = State::New;  // as the stack reports it
    std::string stackError;  // the first error the stack posted, empty when none
  };

  // limit: how long a connected peer may stay silent. The silence starts now.
  explicit Liveness(std::chrono::milliseconds limit, Now now = &Clock::now);

  // Something arrived from the peer (RTCP), or the connection has just connected.
  void Heard();

  // Why the peer is to be reported "failed", or nothing: nothing once closed or reported, a
  // stack error in any state, otherwise only for a connected peer whose DTLS transport is
  // gone or which has been silent for longer than the limit. dtls_gone is asked only for a
  // connected peer (it asks the stack).
  std::optional<std::string> Check(const Facts& facts, const std::function<bool()>& dtlsGone) const;

 private:
  const std::chrono::milliseconds limit_;
  const Now now_;
  std::atomic<Clock::rep> lastHeard_;
};

}  // namespace rtc
