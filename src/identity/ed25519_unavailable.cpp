// Builds without OpenSSL (the Windows cross build until its OpenSSL exists) have no Ed25519:
// every key operation fails with this error.
#include "identity/identity.h"

namespace identity {

namespace {
base::Error unavailable() { return base::Error::New("Ed25519 is not available in this build (no OpenSSL)"); }
}  // namespace

base::Result<PrivateKey> KeyFromSeed(const uint8_t*, size_t) { return base::Fail(unavailable()); }
base::Result<PrivateKey> GenerateKey() { return base::Fail(unavailable()); }
PublicKey Identity::Public() const {
  PublicKey pub{};
  std::copy(Key.begin() + kSeedSize, Key.end(), pub.begin());
  return pub;
}
base::Result<Signature> Identity::Sign(std::string_view) const { return base::Fail(unavailable()); }
bool Verify(const PublicKey&, std::string_view, const Signature&) { return false; }

}  // namespace identity
