// The User-Agent text every HTTP request and the signaling handshake send. It starts as
// "Kestrelvane-Agent"; the entry point sets the full text once, before any role runs.
#pragma once

#include <string>

namespace base {

const std::string& UserAgent();
void SetUserAgent(std::string ua);

}  // namespace base
