/*
 * Reads and changes the process environment through the C library, copying values out because a
 * later change can invalidate getenv's pointer.
 */
#include <cstdlib>

#include "base/env.h"

namespace base {

std::optional<std::string> Getenv(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

void Setenv(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace base
