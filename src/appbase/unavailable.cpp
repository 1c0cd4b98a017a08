/*
 * Formats a role's name into one of two errors: not available in this version, or Windows needed.
 */
#include "appbase/unavailable.h"

namespace app {

base::Error roleNotAvailable(const std::string& role) {
  return base::Errorf("the %s role is not available in this version yet", role.c_str());
}

base::Error roleNeedsWindows(const std::string& role) {
  return base::Errorf("the %s role needs Windows", role.c_str());
}

}  // namespace app
