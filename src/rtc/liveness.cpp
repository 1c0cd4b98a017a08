// The liveness watchdog's decisions and its thread.
#include "rtc/liveness.h"

#include <condition_variable>
#include <mutex>

#include "base/errors.h"
#include "base/worker.h"

namespace rtc {

Liveness::Liveness(std::chrono::milliseconds limit, Now now)
    : limit_(limit), now_(std::move(now)), last_heard_(now_().time_since_epoch().count()) {}

void Liveness::Heard() { last_heard_.store(now_().time_since_epoch().count()); }

std::optional<std::string> Liveness::Check(const Facts& facts, const std::function<bool()>& dtls_gone) const {
  if (facts.closed || facts.reported) return std::nullopt;
  if (!facts.stack_error.empty()) return facts.stack_error;
  if (facts.state != State::Connected) return std::nullopt;
  if (dtls_gone && dtls_gone()) return "the DTLS transport closed";
  auto silence = now_().time_since_epoch() - Clock::duration(last_heard_.load());
  if (silence > limit_) {
    return base::Format("nothing received for %lld ms",
                        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(silence).count()));
  }
  return std::nullopt;
}

}  // namespace rtc
