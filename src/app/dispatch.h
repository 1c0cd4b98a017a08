// Role dispatch: the command word picks the role, the role's result becomes the exit status.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "appbase/options.h"
#include "base/errors.h"

namespace app {

using roleFunc = std::function<base::Status(const options&)>;

// The run functions of the roles. main() fills it with the real ones; tests with fakes.
struct roles {
  roleFunc portable;  // runPortable: -portable or -lan
  roleFunc support;   // runSupport
  roleFunc setup;     // runSetup
  roleFunc install;
  roleFunc uninstall;
  roleFunc service;
  roleFunc session;
  roleFunc tray;
};

// The run functions of this build around the given portable and quick-support runs (which
// need the WebRTC layer, so the executable supplies them; an empty one is "not available").
roles builtinRoles(roleFunc portable, roleFunc support = nullptr);

// Whether the base name of the executable marks a quick-support download.
bool isQuickSupportName(const std::string& exePath);

// Runs the role chosen by the arguments (without the program name) and returns the exit status:
// 0 for success or cancellation, 1 for a role's error, 2 for a command-line error.
int dispatch(const std::vector<std::string>& args, const std::string& exePath, const roles& r);

}  // namespace app
