// printf-style formatting of a va_list into a std::string, for the printf-like functions of
// base (Format, Errorf, Logf). Nothing for a format the C library refuses.
#pragma once

#include <cstdarg>
#include <optional>
#include <string>

namespace base {

std::optional<std::string> VFormat(const char* fmt, va_list ap);

}  // namespace base
