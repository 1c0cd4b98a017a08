// The agent's version, shown by the command line and announced to viewers.
#pragma once

namespace base {

inline constexpr const char* kVersion = "1.0.2";

}  // namespace base
