// The server's first message in device mode: the challenge and its nonce; and the Base64 forms
// around it (the nonce's standard form, the signature's URL-safe form).
#include "base/base64.h"
#include "cloud/signaling.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::text(data, size);
  if (auto nonce = cloud::challengeNonce(in)) FUZZ_CHECK(nonce->size() >= 16);
  // The nonce text itself: what it decodes to encodes and decodes to the same bytes (the unused
  // low bits of a last group are not checked, as in most decoders).
  if (auto bytes = base::DecodeBase64(in)) {
    FUZZ_CHECK(base::DecodeBase64(base::Base64(*bytes)) == *bytes);
    // The URL-safe form is the standard one with two letters swapped and no padding.
    std::string url = base::Base64(*bytes);
    while (!url.empty() && url.back() == '=') url.pop_back();
    for (auto& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
    FUZZ_CHECK(base::Base64URL(*bytes) == url);
  }
  std::vector<uint8_t> raw(data, data + size);
  FUZZ_CHECK(base::DecodeBase64(base::Base64(raw)) == raw);
  return 0;
}
