/*
 * Checks the helpers around the signaling connection by calling them directly, so no server or
 * socket is needed. A server address becomes a WebSocket URL, incoming text becomes a message, a
 * challenge becomes bytes, and a lost connection becomes an error that is either fatal or worth a
 * retry. Backoff, jitter and reconnectError then cover the wait before the next attempt and its
 * wording. The random inputs come from fixed seeds, so a failure repeats on the next run.
 */
#include "cloud/signaling.h"

#include <gtest/gtest.h>

#include "base/base64.h"

#include <random>

namespace cloud {
namespace {

using namespace std::chrono_literals;

// The scheme maps https to wss and http to ws, whatever its case. Trailing slashes of the base are
// dropped before the path is joined; user info, port and query survive, and the fragment does not.
// The path goes in front of the query, as the last row shows.
TEST(WsURL, Table) {
  struct Case {
    const char* server;
    const char* path;
    const char* want;
  } cases[] = {
      {"https://cloud.example/base/", "/ws/support", "wss://cloud.example/base/ws/support"},
      {"http://127.0.0.1:8480", "/ws/device", "ws://127.0.0.1:8480/ws/device"},
      {"http://127.0.0.1:8480///", "/ws/device", "ws://127.0.0.1:8480/ws/device"},
      {"ws://h/x", "/ws/device", "ws://h/x/ws/device"},
      {"WSS://u:p@h:9/x?k=v#f", "/ws/device", "wss://u:p@h:9/x/ws/device?k=v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    auto u = wsURL(c.server, c.path);
    ASSERT_TRUE(u) << u.error().Message();
    EXPECT_EQ(*u, c.want);
  }
  auto ftp = wsURL("ftp://h/", "/ws/device");
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().Message(), "server URL must start with http:// or https://, got \"ftp://h/\"");
  auto bad = wsURL("http://h:x/", "/ws/device");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "bad server URL \"http://h:x/\": invalid port \":x\" after host");
}

// 4001 is decided by the code alone, while 4003 also needs the exact, case-sensitive reason:
// "Revoked" falls through to the generic text. A frame with code 0 is reported as 1005, the
// WebSocket code for a close without a status.
TEST(Classify, CloseCodesAndOtherErrors) {
  const base::Error readErr = base::Error::New("websocket: close");
  struct Case {
    int code;
    const char* reason;
    base::Error sentinel;
    const char* text;
  } cases[] = {
      {4001, "", ErrUnknownDevice, "the server doesn't recognise this device"},
      {4001, "whatever", ErrUnknownDevice, "the server doesn't recognise this device"},
      {4003, "revoked", ErrRemoved, "this device was removed from its account"},
      {4003, "replaced", ErrReplaced, "another agent connected as this device"},
      {4003, "Revoked", base::Error(), "server closed the connection (4003 Revoked)"},
      {4003, "", base::Error(), "server closed the connection (4003 )"},
      {1000, "bye", base::Error(), "server closed the connection (1000 bye)"},
      {0, "", base::Error(), "server closed the connection (1005 )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    base::Error got = classify(readErr, CloseFrame{c.code, c.reason});
    EXPECT_EQ(got.Message(), c.text);
    // An empty sentinel converts to false, so those rows also require that the error is not fatal.
    EXPECT_EQ(isFatal(got), static_cast<bool>(c.sentinel));
    if (c.sentinel) {
      EXPECT_TRUE(got.Is(c.sentinel));
    }
  }
  // Without a close frame the error is kept as it is.
  const base::Error timeout = base::Error::New("read: i/o timeout");
  EXPECT_TRUE(classify(timeout, std::nullopt).Is(timeout));
  // Wrapping adds context but must not hide a fatal cause.
  EXPECT_TRUE(isFatal(ErrRemoved.Wrap("connect")));
}

TEST(ParseMessage, KeepsNestedValuesAsJsonText) {
  auto m = ParseMessage(R"({"t":"offer","sid":"abc","rid":"r1","sdp":{"type":"offer","sdp":"v=0"},)"
                        R"("candidate":{"candidate":"c"},"iceServers":[{"urls":"stun:x"}],"perms":null,)"
                        R"("viewer":{"email":"a@b"},"extra":[1,2]})");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->T, "offer");
  EXPECT_EQ(m->Sid, "abc");
  EXPECT_EQ(m->Rid, "r1");
  EXPECT_EQ(m->SDP, R"({"type":"offer","sdp":"v=0"})");
  EXPECT_EQ(m->Candidate, R"({"candidate":"c"})");
  EXPECT_EQ(m->ICEServers, R"([{"urls":"stun:x"}])");
  // An explicit null stays as the text "null", whereas an absent field gives an empty string, as
  // the second message below shows.
  EXPECT_EQ(m->Perms, "null");
  EXPECT_EQ(m->Viewer, R"({"email":"a@b"})");
  auto empty = ParseMessage(R"({"sid":null})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->T, "");
  EXPECT_EQ(empty->Sid, "");
  EXPECT_EQ(empty->Perms, "");
}

// The top level must be an object, and t, sid and rid must be strings when they hold a value. Null
// is the exception: the test above accepts it for sid.
TEST(ParseMessage, BadInputIsAnError) {
  for (const char* bad : {"", "not json", "[1,2]", "\"ready\"", "42", R"({"t":5})", R"({"t":["ready"]})",
                          R"({"t":"x","sid":{}})", R"({"t":"x","rid":1})", "{\"t\":\"x\"", "\xff\xfe"}) {
    SCOPED_TRACE(bad);
    auto m = ParseMessage(bad);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().Message().starts_with("bad message from the server")) << m.error().Message();
  }
}

TEST(Nonce, DecodingAndLength) {
  // 16 bytes are enough, 15 are not.
  auto ok = decodeNonce("AAECAwQFBgcICQoLDA0ODw==");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 16u);
  EXPECT_EQ((*ok)[15], 15);
  // In order: 15 bytes, padding missing, padding too short, a character of the URL-safe alphabet,
  // padding in the middle, nothing, and characters outside the alphabet.
  for (const char* bad : {"AAECAwQFBgcICQoLDA0O", "AAECAwQFBgcICQoLDA0ODw", "AAECAwQFBgcICQoLDA0ODw=",
                          "AAECAwQFBgcICQoLDA0OD-==", "AAECAwQFBgcICQoLDA0O=Dw=", "", "!!!!"}) {
    SCOPED_TRACE(bad);
    auto n = decodeNonce(bad);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().Message(), "server sent a malformed challenge");
  }
}

TEST(Base64, RoundTripsAgainstTheStandardForm) {
  std::mt19937 rng(7);
  // Lengths 0 to 69 go through all three remainders of a division by 3, and so through each
  // padding case.
  for (size_t len = 0; len < 70; ++len) {
    std::vector<uint8_t> bytes(len);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    std::string url = base::Base64URL(bytes);
    EXPECT_EQ(url.find_first_of("+/="), std::string::npos);
    // URL-safe without padding back to the standard form with padding.
    std::string std = url;
    for (auto& ch : std) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
    while (std.size() % 4) std += '=';
    auto back = base::DecodeBase64(std);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, bytes);
  }
  // 64 bytes are 21 full groups of 3, giving 84 characters, and the one byte left over adds 2
  // without padding.
  EXPECT_EQ(base::Base64URL(std::vector<uint8_t>(64, 0xff)).size(), 86u);
  EXPECT_EQ(base::Base64URL(std::vector<uint8_t>{0xfb, 0xff}), "-_8");
}

// Next takes how long the last connection lasted. The delay doubles up to a cap of 30s, so 16s is
// followed by 30s and not 32s.
TEST(Backoff, SequenceAndResetAfterALongConnection) {
  Backoff b;
  std::vector<std::chrono::nanoseconds> got;
  for (int i = 0; i < 8; ++i) got.push_back(b.Next(100ms));
  EXPECT_EQ(got, (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}));
  EXPECT_EQ(b.Next(2min), 1s);  // a connection that lasted restarts the sequence
  EXPECT_EQ(b.Next(1s), 2s);
  EXPECT_EQ(b.Next(60s), 4s);  // exactly a minute is not longer than one
}

// The second argument is a raw random number. Half of 1s is 500000000 ns, and one more than that
// wraps round to no extra delay.
TEST(Jitter, StaysWithinHalfTheDelay) {
  EXPECT_EQ(jitter(1s, 0), 1s);
  EXPECT_EQ(jitter(1s, 500000000), 1500ms);  // the top is included
  EXPECT_EQ(jitter(1s, 500000001), 1s);
  std::mt19937_64 rng(1);
  for (std::chrono::nanoseconds d : {1s, 2s, 4s, 8s, 16s, 30s}) {
    for (int i = 0; i < 1000; ++i) {
      auto w = jitter(d, rng());
      ASSERT_GE(w, d);
      ASSERT_LE(w, d + d / 2);
    }
  }
}

TEST(ReconnectError, TextAndIdentity) {
  // The delay is rounded to whole seconds for the text, with halves going up: 1499ms reads 1s and
  // 1500ms reads 2s.
  base::Error e = reconnectError(ErrRemoved.Wrap("x"), 1499ms);
  EXPECT_EQ(e.Message(), "x: this device was removed from its account; reconnecting in 1s");
  EXPECT_TRUE(e.Is(ErrRemoved));
  EXPECT_EQ(reconnectError(base::Error::New("e"), 1500ms).Message(), "e; reconnecting in 2s");
  EXPECT_EQ(reconnectError(base::Error::New("e"), 44700ms).Message(), "e; reconnecting in 45s");
}

TEST(QuoteShort, CutsLongTexts) {
  EXPECT_EQ(quoteShort("chal\"lenge"), "\"chal\\\"lenge\"");
  std::string huge(100000, 'x');
  // The limit of 64 applies to the text inside the quotes, and the dots follow the closing quote.
  EXPECT_EQ(quoteShort(huge), "\"" + std::string(64, 'x') + "\"...");
}

}  // namespace
}  // namespace cloud
