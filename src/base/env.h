// Environment variables as UTF-8 text (wide on Windows underneath).
#pragma once

#include <optional>
#include <string>

namespace base {

// The value, or nothing when the variable is not set.
std::optional<std::string> Getenv(const char* name);
// The value when set and not empty, else the fallback.
std::string EnvOr(const char* name, const std::string& fallback);
// Sets (or, with nothing, removes) a variable of this process.
void Setenv(const char* name, const std::optional<std::string>& value);

}  // namespace base
