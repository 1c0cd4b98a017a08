// The agent's HTTP client (libcurl), shared by linking, quick support and self-update.
//
// Every request carries the agent's User-Agent text, has a total time limit (connection,
// request, response headers and body), keeps at most a bounded number of body bytes in memory
// (more is dropped, not an error), takes proxies from the environment (http_proxy, https_proxy,
// no_proxy), always verifies TLS certificates, and ends at once when its context is cancelled.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"

namespace net {

inline constexpr size_t kMaxBody = 1048576;
inline constexpr std::chrono::seconds kTimeout{15};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Total time limit of this request.
  std::chrono::milliseconds timeout = kTimeout;
  // Body bytes kept in Response::body; the rest is read and dropped.
  size_t maxBody = kMaxBody;
  // Follow up to 10 redirects (downloads). Off by default, so a request body (a team install
  // key, for instance) never goes to another address than the one asked for. A redirect from
  // https never leads to plain http.
  bool followRedirects = false;
  // When set, the body goes here instead of into Response::body, without the cap (downloads);
  // returning false ends the transfer with an error.
  std::function<bool(std::string_view)> sink;
};

struct Response {
  int status = 0;
  std::string body;
  bool truncated = false;  // more than maxBody bytes arrived
  // Header lines of the final response, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  // The first value of a header (name compared without regard to case), or empty.
  std::string Header(std::string_view name) const;
};

struct ClientOptions {
  // A CA bundle (PEM) that replaces the system's, for a self-hosted service with its own
  // authority. Empty: the SSL_CERT_FILE environment variable when set, else the system store.
  std::string caFile;
};

class Client {
 public:
  Client() = default;
  explicit Client(ClientOptions opts);
  // Sends the request. The error is the transport's (or the context's when it ended); any
  // HTTP status is a response.
  base::Result<Response> Do(const base::Context& ctx, const Request& req) const;

 private:
  ClientOptions opts_;
};

// POST of a JSON text with "Content-Type: application/json".
base::Result<Response> PostJSON(const base::Context& ctx, const Client& c, const std::string& url, std::string body);

// The URL's query-component escaping: letters, digits and "-_.~" stay, a blank becomes "+",
// everything else is percent-encoded.
std::string QueryEscape(std::string_view s);

}  // namespace net
