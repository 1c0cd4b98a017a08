// Role entry functions. Each takes the options and returns an error, none on success.
#pragma once

#include <string>

#include "appbase/options.h"
#include "appbase/unavailable.h"
#include "base/errors.h"

namespace app {

base::Status runPortable(const options& o);
// The session process of an installed agent (Windows).
base::Status runSession(const options& o);

}  // namespace app
