// The signaling client: one WebSocket connection at a time to the cloud server, authenticated
// by the device's key (a signed challenge) or by a quick-support code and secret, kept alive
// with pings, and reconnected with a growing, jittered delay until the context ends or the
// server says that the device is no longer valid.
//
// Threads: Run's caller reads the connection and calls OnMessage and OnStatus; each connection
// has a pinger thread; Send may be called from any thread, OnMessage included. OnMessage and
// OnStatus must not call Run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/json.h"
#include "cloud/signaling.h"
#include "net/proxy_env.h"

namespace net {
class WebSocket;
}

namespace cloud {

// The time limits of a connection. The defaults are the product's; tests shorten them.
struct Timings {
  std::chrono::nanoseconds handshake = std::chrono::seconds(15);  // TCP, proxy, TLS and upgrade
  std::chrono::nanoseconds ready = std::chrono::seconds(20);      // from the dial to "ready"
  std::chrono::nanoseconds idle = std::chrono::seconds(70);       // after "ready", pushed by pings and pongs
  std::chrono::nanoseconds write = std::chrono::seconds(10);      // every message, ping and pong
  std::chrono::nanoseconds ping = std::chrono::seconds(25);       // ping period
  Backoff backoff;
};

// Largest message accepted from the server.
constexpr size_t kMaxMessage = 1 << 20;

struct ClientOptions {
  std::string Server;    // server base URL: http, https, ws or wss
  std::string DeviceID;  // device mode
  // Signs the challenge's nonce bytes with the device's Ed25519 key (device mode).
  std::function<base::Result<std::vector<uint8_t>>(std::span<const uint8_t> nonce)> Sign;
  // Every message received after the handshake, in arrival order, on the reading thread.
  std::function<void(const Message&)> OnMessage;
  // (true, no error) once per connection right after "ready"; (false, error) before every
  // reconnect wait, with "<error>; reconnecting in <wait>". Not called when Run returns.
  std::function<void(bool connected, const base::Error& err)> OnStatus;
  std::string SupportCode;  // when not empty: quick-support mode
  std::string SupportSecret;
  // A PEM file of CA certificates to trust instead of the system's (a self-hosted service).
  std::string CAFile;

  Timings timings;
  // Where proxy variables are read; the process environment when empty.
  net::EnvLookup env;
};

class Client {
 public:
  explicit Client(ClientOptions opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects and reconnects until ctx ends (its error is returned) or the server closes with
  // a fatal code (ErrUnknownDevice, ErrRemoved or ErrReplaced is returned).
  base::Error Run(const base::Context& ctx);

  // Sends one JSON message on the current connection; "not connected to the server" when
  // there is none. Messages are never queued.
  base::Status Send(const base::Json& value);
  base::Status Send(const nlohmann::json& value);

  // One connection, from the dial to its end; returns why it ended (never no error).
  base::Error connect(const base::Context& ctx);

 private:
  base::Status sendText(const std::string& text);
  base::Status authenticate(net::WebSocket& ws);

  const ClientOptions opts_;
  std::mutex mu_;                     // guards conn_; serialises Send
  net::WebSocket* conn_ = nullptr;    // between "ready" and the end of that connection
  std::mt19937_64 rng_;               // Run's thread only
};

}  // namespace cloud
