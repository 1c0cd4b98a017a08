// The pure rules of the signaling connection: the WebSocket URL, received messages, the
// handshake messages, the meaning of the server's close codes and the reconnect delays.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/json.h"

namespace cloud {

// The server closed with 4001.
extern const base::Error ErrUnknownDevice;
// The server closed with 4003 "revoked".
extern const base::Error ErrRemoved;
// The server closed with 4003 "replaced".
extern const base::Error ErrReplaced;

// A received signaling message. Nested values are kept as JSON text for the hub to parse
// (compact form; "null" when the key was there with null); absent keys leave them empty.
struct Message {
  std::string T;
  std::string Sid;
  std::string SDP;
  std::string Candidate;
  std::string ICEServers;
  std::string Perms;
  std::string Viewer;
  std::string Rid;
};

// Parses one received message: a JSON object whose "t", "sid" and "rid", when present and not
// null, are texts. Unknown keys are ignored.
base::Result<Message> ParseMessage(std::string_view text);

// The WebSocket URL for path below the server URL: http becomes ws, https becomes wss, the
// server's path loses its final slashes and gets path appended.
base::Result<std::string> wsURL(std::string_view server, std::string_view path);

// The error a connection ended with, given the close frame the server sent (when the read ended
// on one): 4001 and 4003 "revoked"/"replaced" become the sentinels, other closes "server closed
// the connection (code reason)"; every other error is returned unchanged.
struct CloseFrame {
  int code = 0;
  std::string reason;
};
base::Error classify(const base::Error& err, const std::optional<CloseFrame>& close);

// True for the errors that end Run instead of a reconnect.
bool isFatal(const base::Error& err);

// The challenge's nonce: standard Base64 with padding, at least 16 bytes once decoded.
base::Result<std::vector<uint8_t>> decodeNonce(std::string_view nonce);
// The nonce of the server's first message, which must be {"t": "challenge", "nonce": ...}.
base::Result<std::vector<uint8_t>> challengeNonce(std::string_view text);

// A text for error messages: quoted like %q, cut to its first 64 bytes (then "...") so that a
// huge value from the server does not fill the logs.
std::string quoteShort(std::string_view s);

// The reconnect delays: 1 s at first, doubled after each attempt up to 30 s, back to 1 s
// after an attempt that lasted over a minute.
struct Backoff {
  std::chrono::nanoseconds first = std::chrono::seconds(1);
  std::chrono::nanoseconds max = std::chrono::seconds(30);
  std::chrono::nanoseconds longRun = std::chrono::seconds(60);

  // The delay before jitter after an attempt that lasted `lasted`; advances the sequence.
  std::chrono::nanoseconds Next(std::chrono::nanoseconds lasted);

 private:
  std::optional<std::chrono::nanoseconds> base_;
};

// d plus a random extra from 0 to d/2 inclusive, taken from r (uniform over 64 bits).
std::chrono::nanoseconds jitter(std::chrono::nanoseconds d, uint64_t r);

// "%s; reconnecting in %s": the wait rounded to whole seconds; the error stays recognisable.
base::Error reconnectError(const base::Error& err, std::chrono::nanoseconds wait);

}  // namespace cloud
