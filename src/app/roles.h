// Role entry functions. Each takes the options and returns an error, none on success.
#pragma once

#include <string>

#include "appbase/options.h"
#include "base/errors.h"

namespace app {

base::Status runPortable(const options& o);
// The session process of an installed agent (Windows).
base::Status runSession(const options& o);

// The error of a role this build cannot run yet, or one that exists only on Windows.
base::Error roleNotAvailable(const std::string& role);
base::Error roleNeedsWindows(const std::string& role);

}  // namespace app
