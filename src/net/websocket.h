// WebSocket client connections (RFC 6455) over TCP or TLS, optionally through an HTTP CONNECT
// proxy taken from the environment.
//
// Each connection owns one I/O thread; the blocking calls below hand their work to it and wait.
// One Read, one Write and one Ping may be in progress at the same time, from different threads;
// pings from the peer are answered by the connection itself while a Read is in progress.
// Deadlines close the connection when they pass: the call that was waiting fails with
// "i/o timeout", and every later call fails with the same error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "net/proxy_env.h"

namespace net {

using Clock = std::chrono::steady_clock;

struct DialOptions {
  // TCP connect, proxy tunnel, TLS and the HTTP upgrade together.
  std::chrono::nanoseconds handshakeTimeout = std::chrono::seconds(15);
  std::string userAgent;
  // A PEM file of certificates to trust instead of the system's (a self-hosted service with
  // its own CA). Certificates are always verified, with the host name.
  std::string caFile;
  // Largest message Read accepts; a larger one ends the connection with an error.
  size_t readLimit = 1 << 20;
  // Where the proxy variables are read; the process environment when empty.
  EnvLookup env;
};

// The close frame the peer sent.
struct CloseStatus {
  int code = 0;
  std::string reason;
};

enum class ControlKind { ping, pong };

class WebSocket {
 public:
  // Called on the I/O thread for every ping and pong received; must not block.
  using ControlHandler = std::function<void(ControlKind kind, std::string_view payload)>;

  // Opens a connection to a ws:// or wss:// URL. Cancelling ctx aborts the dial at once.
  static base::Result<std::unique_ptr<WebSocket>> Dial(const base::Context& ctx, std::string_view url,
                                                       const DialOptions& opts);

  ~WebSocket();  // closes the connection and joins the I/O thread
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Reads fail once this time has passed (Clock::time_point::max(): never). May be moved
  // from any thread, the control handler included.
  void SetReadDeadline(Clock::time_point deadline);
  // Set before the first Read.
  void SetControlHandler(ControlHandler handler);

  // The next whole data message (text or binary).
  base::Result<std::string> Read();
  // One text message; fails and closes the connection when not sent by the deadline.
  base::Status Write(std::string_view text, Clock::time_point deadline);
  base::Status Ping(std::string_view payload, Clock::time_point deadline);

  // The peer's close frame, once a Read has ended on it.
  std::optional<CloseStatus> PeerClose() const;

  // Drops the network connection at once; blocked calls return with an error. Idempotent,
  // safe from any thread.
  void Close();

 private:
  struct Impl;
  explicit WebSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace net
