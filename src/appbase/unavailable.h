// The errors of a role that this build cannot run: not built yet, or only on Windows.
#pragma once

#include <string>

#include "base/errors.h"

namespace app {

base::Error roleNotAvailable(const std::string& role);
base::Error roleNeedsWindows(const std::string& role);

}  // namespace app
