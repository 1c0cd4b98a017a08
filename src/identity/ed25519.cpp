// Ed25519 through OpenSSL's raw-key interface.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

#include "identity/identity.h"
#include "identity/openssl_error.h"

namespace identity {

namespace {

// These deleters let the early returns below release their OpenSSL objects without clean-up code.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

}  // namespace

base::Result<PrivateKey> KeyFromSeed(const uint8_t* seed, size_t size) {
  // Checked before anything reads the seed, since the copy below takes kSeedSize bytes regardless
  // of size.
  if (size != kSeedSize) return base::Fail(base::Format("key seed is %d bytes, not %d", int(size), int(kSeedSize)));
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, size));
  if (!key) return base::Fail(sslError("load the Ed25519 seed"));
  PrivateKey out{};
  std::memcpy(out.data(), seed, kSeedSize);
  // Goes in as the room available and comes back as the bytes written. The public key lands in
  // bytes 32 to 63, behind the seed.
  size_t publen = kPublicKeySize;
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data() + kSeedSize, &publen) != 1 || publen != kPublicKeySize) {
    return base::Fail(sslError("derive the Ed25519 public key"));
  }
  return out;
}

base::Result<PrivateKey> GenerateKey() {
  uint8_t seed[kSeedSize];
  if (RAND_priv_bytes(seed, sizeof seed) != 1) return base::Fail(sslError("generate an Ed25519 key"));
  auto key = KeyFromSeed(seed, sizeof seed);
  // Runs whether or not the key could be made. Unlike a plain memset, this wipe is not optimised
  // away.
  OPENSSL_cleanse(seed, sizeof seed);
  return key;
}

PublicKey Identity::Public() const {
  PublicKey pub{};
  std::memcpy(pub.data(), Key.data() + kSeedSize, kPublicKeySize);
  return pub;
}

base::Result<Signature> Identity::Sign(std::string_view message) const {
  // Only the seed half is loaded; OpenSSL derives the public half from it again, so the stored one
  // has no effect on the signature.
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, Key.data(), kSeedSize));
  if (!key) return base::Fail(sslError("load the Ed25519 key"));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) return base::Fail(sslError("sign"));
  // Pure Ed25519: no digest.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return base::Fail(sslError("sign"));
  Signature sig{};
  size_t len = sig.size();
  // Ed25519 works only through the one-shot call, with no update and final steps, so the whole
  // message must be in memory.
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1 ||
      len != sig.size()) {
    return base::Fail(sslError("sign"));
  }
  return sig;
}

// A malformed key or an OpenSSL failure gives false, just like a wrong signature.
bool Verify(const PublicKey& pub, std::string_view message, const Signature& sig) {
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()));
  if (!key) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  const bool ok = EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(message.data()),
                                   message.size()) == 1;
  // A rejected signature can leave entries in the thread's error queue, and sslError would report
  // them as the cause of a later, unrelated failure.
  ERR_clear_error();
  return ok;
}

}  // namespace identity
