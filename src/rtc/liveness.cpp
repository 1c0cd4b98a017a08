// The liveness watchdog's decisions and its thread.
#include "rtc/liveness.h"

#include <condition_variable>
#include <mutex>

#include "base/errors.h"
#include "base/worker.h"

namespace rtc {

Liveness::Liveness(std::chrono::milliseconds limit, Now now)
    : limit_(limit), now_(std::move(now)), lastHeard_(now_().time_since_epoch().count()) {}

void Liveness::Heard() { lastHeard_.store(now_().time_since_epoch().count()); }

std::optional<std::string> Liveness::Check(const Facts& facts, const std::function<bool()>& dtlsGone) const {
  if (facts.closed || facts.reported) return std::nullopt;
  if (!facts.stackError.empty()) return facts.stackError;
  if (facts.state != State::Connected) return std::nullopt;
  if (dtlsGone && dtlsGone()) return "the DTLS transport closed";
  auto silence = now_().time_since_epoch() - Clock::duration(lastHeard_.load());
  if (silence > limit_) {
    return base::Format("nothing received for %lld ms",
                        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(silence).count()));
  }
  return std::nullopt;
}

}  // namespace rtc
