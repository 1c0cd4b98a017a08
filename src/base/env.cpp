/*
 * Reads through the platform's Getenv and treats an empty variable as unset.
 */
#include "base/env.h"

namespace base {

std::string EnvOr(const char* name, const std::string& fallback) {
  auto v = Getenv(name);
  return v && !v->empty() ? *v : fallback;
}

}  // namespace base
