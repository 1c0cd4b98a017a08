// What the connection interfaces define besides the interfaces themselves.
#include "rtc/rtc.h"

namespace rtc {

// Holds the connection layer's two shared sentinel errors and maps each state to its lower-case
// name. A value outside the enum drops out of the switch and yields "unknown".
const base::Error ErrClosed = base::Error::Sentinel("the connection is closed");
const base::Error ErrGatheringTimeout = base::Error::Sentinel("ICE gathering timed out");

std::string_view StateName(State s) {
  switch (s) {
    case State::New: return "new";
    case State::Connecting: return "connecting";
    case State::Connected: return "connected";
    case State::Disconnected: return "disconnected";
    case State::Failed: return "failed";
    case State::Closed: return "closed";
  }
  return "unknown";
}

}  // namespace rtc
