/*
 * Holds one process-wide string, created on first use, which the getter returns by reference.
 */
#include "base/useragent.h"

namespace base {

namespace {
std::string& value() {
  static std::string ua = "Kestrelvane-Agent";
  return ua;
}
}  // namespace

const std::string& UserAgent() { return value(); }
void SetUserAgent(std::string ua) { value() = std::move(ua); }

}  // namespace base
