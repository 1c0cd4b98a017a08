// A Windows command line from separate arguments, quoted so that the C runtime's and
// CommandLineToArgvW's parsing give back exactly those arguments.
#pragma once

#include <string>
#include <vector>

namespace app {

std::string windowsCommandLine(const std::vector<std::string>& args);

}  // namespace app
