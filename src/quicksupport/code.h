// The quick-support code request: a one-off code, its display form and a secret from the
// server, with which the signaling client then connects in support mode.
#pragma once

#include <string>

#include "base/context.h"
#include "base/errors.h"
#include "net/http.h"

namespace quicksupport {

// The server's answer to a support-code request.
struct supportStart {
  std::string Code;     // sent back when signaling
  std::string Display;  // the code as shown to the person
  std::string Secret;   // goes with the code; never shown or logged
};

// The request's time limit and the most of the answer that is read.
inline constexpr std::chrono::seconds kSupportTimeout{15};
inline constexpr size_t kSupportMaxBody = 65536;

// The server's answer read as a support start: a 201 with "code" and "secret" (and "display"),
// else "server sent an unreadable code" or "server answered %d: %s".
base::Result<supportStart> parseSupportStart(int status, const std::string& body);

// POSTs {"name", "version"} to <server without final slashes>/api/support/start.
base::Result<supportStart> requestSupportCode(const base::Context& ctx, const std::string& server,
                                              const std::string& name, const net::Client& http = {});

// The URL of the request.
std::string supportStartURL(std::string server);

}  // namespace quicksupport
