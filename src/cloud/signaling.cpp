/*
 * Holds the signaling rules that need no connection of their own: building the WebSocket address,
 * checking the challenge, parsing messages, interpreting closes and timing reconnects. A close
 * frame goes through classify, whose sentinels isFatal then recognises; other errors can be given
 * a Backoff delay, spread by jitter and described by reconnectError. Only Backoff keeps state
 * between calls.
 */
#include "cloud/signaling.h"

#include "base/base64.h"

#include "base/text.h"
#include "net/url.h"

namespace cloud {

const base::Error ErrUnknownDevice = base::Error::Sentinel("the server doesn't recognise this device");
const base::Error ErrRemoved = base::Error::Sentinel("this device was removed from its account");
const base::Error ErrReplaced = base::Error::Sentinel("another agent connected as this device");

namespace {

// A text member: absent or null leaves out empty; any other type is an error.
base::Status textMember(const base::Json& obj, const char* key, std::string& out) {
  if (!base::ReadMember(obj, key, out))
    return base::Fail(base::Errorf("bad message from the server: \"%s\" is not a text", key));
  return {};
}

// Keeps the value as JSON text whatever its type, so a wrong type here is not an error in
// ParseMessage.
void rawMember(const base::Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it != obj.end()) out = it->dump();
}

}  // namespace

base::Result<Message> ParseMessage(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j) return base::Fail(j.error().Wrap("bad message from the server"));
  if (!j->is_object()) return base::Fail("bad message from the server: not a JSON object");
  Message m;
  // Pairs each key with the field it fills; the first one of a wrong type rejects the whole
  // message.
  for (auto [key, field] : {std::pair{"t", &m.T}, std::pair{"sid", &m.Sid}, std::pair{"rid", &m.Rid}}) {
    if (auto st = textMember(*j, key, *field); !st) return base::Fail(st.error());
  }
  rawMember(*j, "sdp", m.SDP);
  rawMember(*j, "candidate", m.Candidate);
  rawMember(*j, "iceServers", m.ICEServers);
  rawMember(*j, "perms", m.Perms);
  rawMember(*j, "viewer", m.Viewer);
  return m;
}

base::Result<std::string> wsURL(std::string_view server, std::string_view path) {
  auto u = net::ParseURL(server);
  if (!u) return base::Fail(u.error().Wrap("bad server URL " + base::Quote(server)));
  if (u->scheme == "http") {
    u->scheme = "ws";
  } else if (u->scheme == "https") {
    u->scheme = "wss";
  } else if (u->scheme != "ws" && u->scheme != "wss") {
    return base::Fail(base::Errorf("server URL must start with http:// or https://, got %s", base::Quote(server).c_str()));
  }
  while (!u->path.empty() && u->path.back() == '/') u->path.pop_back();
  u->path += path;
  return u->String();
}

base::Error classify(const base::Error& err, const std::optional<CloseFrame>& close) {
  if (!close) return err;
  if (close->code == 4001) return ErrUnknownDevice;
  // Code 4003 has two meanings, told apart by the exact reason; with any other reason it falls
  // through to the general error below.
  if (close->code == 4003 && close->reason == "revoked") return ErrRemoved;
  if (close->code == 4003 && close->reason == "replaced") return ErrReplaced;
  // A close frame without a status reads as 1005 ("no status received").
  const int code = close->code == 0 ? 1005 : close->code;
  return base::Errorf("server closed the connection (%d %s)", code, close->reason.c_str());
}

bool isFatal(const base::Error& err) {
  // Reconnecting can't cure these. runCloud links again after the first two and exits after the
  // third.
  return err.Is(ErrUnknownDevice) || err.Is(ErrRemoved) || err.Is(ErrReplaced);
}


base::Result<std::vector<uint8_t>> decodeNonce(std::string_view nonce) {
  auto bytes = base::DecodeBase64(nonce);
  if (!bytes || bytes->size() < 16) return base::Fail("server sent a malformed challenge");
  return std::move(*bytes);
}

base::Result<std::vector<uint8_t>> challengeNonce(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j) return base::Fail(j.error().Wrap("bad message from the server"));
  if (!j->is_object()) return base::Fail("bad message from the server: not a JSON object");
  auto t = base::Member<std::string>(*j, "t");
  if (!t || *t != "challenge") {
    // A "t" of another type reads as an empty text.
    return base::Fail(base::Errorf("expected a challenge, got %s", quoteShort(t.value_or("")).c_str()));
  }
  // A missing nonce becomes an empty text, which decodeNonce refuses for being under 16 bytes.
  return decodeNonce(base::Member<std::string>(*j, "nonce").value_or(""));
}


std::string quoteShort(std::string_view s) {
  constexpr size_t kMax = 64;
  if (s.size() <= kMax) return base::Quote(s);
  return base::Quote(s.substr(0, kMax)) + "...";
}

std::chrono::nanoseconds Backoff::Next(std::chrono::nanoseconds lasted) {
  // Short attempts give 1, 2, 4, 8, 16, 30 and 30 s with the default limits. After a long run the
  // delay is 1 s and the next one 2 s; an attempt of exactly 60 s doesn't reset it.
  const auto d = lasted > longRun ? first : base_.value_or(first);
  base_ = std::min(2 * d, max);
  return d;
}

std::chrono::nanoseconds jitter(std::chrono::nanoseconds d, uint64_t r) {
  if (d.count() <= 0) return d;
  // The + 1 makes half of d itself reachable and keeps the divisor above zero: for d = 5 ns the
  // span is 3, so the extra is 0 to 2 ns.
  const uint64_t span = static_cast<uint64_t>(d.count()) / 2 + 1;
  return d + std::chrono::nanoseconds(static_cast<int64_t>(r % span));
}

base::Error reconnectError(const base::Error& err, std::chrono::nanoseconds wait) {
  using namespace std::chrono;
  // The cast truncates, so half a second is added first: 1.4 s shows as 1 s and 1.5 s as 2 s.
  const auto rounded = duration_cast<seconds>(wait + milliseconds(500));
  // The original error is passed along as the cause, so that callers can still test for it.
  return base::Error::New(err.Message() + "; reconnecting in " + base::FormatDuration(rounded), err);
}

}  // namespace cloud
