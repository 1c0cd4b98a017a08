// The server's first message in device mode: the challenge and its nonce; and the Base64 forms
// around it (the nonce's standard form, the signature's URL-safe form).
#include "cloud/signaling.h"
#include "fuzz.h"
#include "identity/identity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::text(data, size);
  if (auto nonce = cloud::challengeNonce(in)) FUZZ_CHECK(nonce->size() >= 16);
  // The nonce text itself: what it decodes to encodes and decodes to the same bytes (the unused
  // low bits of a last group are not checked, as in most decoders).
  if (auto bytes = cloud::decodeStdBase64(in)) {
    FUZZ_CHECK(cloud::decodeStdBase64(identity::Base64(bytes->data(), bytes->size())) == *bytes);
    FUZZ_CHECK(cloud::base64URL(*bytes) == identity::Base64URL(bytes->data(), bytes->size()));
  }
  auto mine = identity::DecodeBase64(in);
  auto theirs = cloud::decodeStdBase64(in);
  FUZZ_CHECK(mine.has_value() == theirs.has_value());
  if (mine.has_value() && theirs) FUZZ_CHECK(*mine == *theirs);
  std::vector<uint8_t> raw(data, data + size);
  FUZZ_CHECK(cloud::decodeStdBase64(identity::Base64(raw.data(), raw.size())) == raw);
  return 0;
}
