// TURN over TLS for a stack that speaks TURN only over plain TCP (libnice reaches a turns:
// server without TLS): a tunnel on 127.0.0.1 that the stack uses as a plain TCP relay, and that
// carries each of its connections over TLS to the real relay. The relay's certificate is
// checked against the system's roots and against the relay's name (or address, for an IP).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/errors.h"

namespace rtc {

class TurnTlsTunnel {
 public:
  // Listens on a free port of 127.0.0.1 for connections to carry to host:port over TLS.
  static base::Result<std::unique_ptr<TurnTlsTunnel>> Start(const std::string& host, const std::string& port);
  ~TurnTlsTunnel();  // Close()

  uint16_t Port() const;
  // Stops listening and ends every carried connection; idempotent, from any thread (not from
  // the tunnel's own thread, which never calls out).
  void Close();

  struct Impl;

 private:
  explicit TurnTlsTunnel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace rtc
