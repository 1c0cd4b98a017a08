/*
 * Seals a small secret so that it opens again only with the same machine id and, in user scope,
 * the same user id. protect and unprotect read the machine id and the effective user id and pass
 * them to seal and unseal, which take them as plain arguments. Both directions derive the AES key
 * afresh through deriveKey; the blob stores only the scope. unseal must therefore check the header
 * before it can derive the key, and a wrong machine or user shows up only when the tag fails to
 * match.
 */
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "identity/seal.h"
#include "identity/openssl_error.h"

namespace identity {

namespace {

constexpr uint8_t kMagic0 = 'K', kMagic1 = 'S', kVersion = 1;
// Part of the key derivation: with another label, existing blobs no longer open.
constexpr std::string_view kLabel = "kestrelvane device key seal";

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// HKDF-SHA256: secret = machine id, salt = the fixed entropy text, info = label, scope and
// (user scope) the user id.
base::Result<std::array<uint8_t, 32>> deriveKey(bool machine, const std::string& machineID, uint32_t uid) {
  // An empty id would give the same machine key on every computer without one.
  if (machineID.empty()) return base::Fail("the machine id is empty");
  std::string info(kLabel);
  // The explicit lengths keep the zero bytes, at which a plain literal would end. User 1000 gets
  // the label, a zero byte, "user", a zero byte and "1000"; machine scope leaves the user id out,
  // so any user derives the same key.
  info += machine ? std::string("\0machine", 8) : std::string("\0user\0", 6) + std::to_string(uid);
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  std::array<uint8_t, 32> key{};
  size_t len = key.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), reinterpret_cast<const unsigned char*>(kEntropy.data()),
                                  int(kEntropy.size())) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), reinterpret_cast<const unsigned char*>(machineID.data()),
                                 int(machineID.size())) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(info.data()), int(info.size())) != 1 ||
      EVP_PKEY_derive(ctx.get(), key.data(), &len) != 1 || len != key.size()) {
    return base::Fail(sslError("derive the sealing key"));
  }
  return key;
}

}  // namespace

base::Result<Bytes> seal(const Bytes& data, const sealScope& scope) {
  auto key = deriveKey(scope.machine, scope.machineID, scope.uid);
  if (!key) return base::Fail(key.error());
  // GCM ciphertext is as long as its input, so a 32-byte seed makes a blob of 4 + 12 + 32 + 16 =
  // 64 bytes.
  Bytes out(kSealHeader + kSealNonce + data.size() + kSealTag);
  out[0] = kMagic0;
  out[1] = kMagic1;
  out[2] = kVersion;
  out[3] = scope.machine ? 1 : 0;
  uint8_t* nonce = out.data() + kSealHeader;
  // The derived key is the same at each call for a given scope, and GCM loses its protection when
  // a nonce repeats under one key, so each blob needs a fresh one.
  if (RAND_bytes(nonce, kSealNonce) != 1) return base::Fail(sslError("make a nonce"));
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> c(EVP_CIPHER_CTX_new());
  int n = 0;
  uint8_t* ct = nonce + kSealNonce;
  // The order is fixed: key and nonce, then the header with a null output, which authenticates it
  // without encrypting, then the data. The tag exists only after the final step.
  if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) != 1 ||
      EVP_EncryptUpdate(c.get(), nullptr, &n, out.data(), int(kSealHeader)) != 1 ||
      (!data.empty() && EVP_EncryptUpdate(c.get(), ct, &n, data.data(), int(data.size())) != 1) ||
      EVP_EncryptFinal_ex(c.get(), ct + data.size(), &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, int(kSealTag), ct + data.size()) != 1) {
    return base::Fail(sslError("seal"));
  }
  key->fill(0);
  return out;
}

base::Result<Bytes> unseal(const Bytes& blob, const std::string& machineID, uint32_t uid) {
  // Ensures at least 32 bytes, so the header reads stay in bounds and the subtraction for ctLen
  // can't wrap. Exactly 32 bytes means an empty secret.
  if (blob.size() < kSealHeader + kSealNonce + kSealTag) return base::Fail("the sealed key is too short");
  if (blob[0] != kMagic0 || blob[1] != kMagic1) return base::Fail("the key is not sealed by this program");
  if (blob[2] != kVersion) return base::Fail(base::Format("unknown seal version %d", blob[2]));
  if (blob[3] > 1) return base::Fail(base::Format("unknown seal scope %d", blob[3]));
  // The scope comes from the blob and isn't verified yet. If it was altered, the derived key and
  // the authenticated header both differ and the tag check fails.
  const bool machine = blob[3] == 1;
  auto key = deriveKey(machine, machineID, uid);
  if (!key) return base::Fail(key.error());
  const uint8_t* nonce = blob.data() + kSealHeader;
  const uint8_t* ct = nonce + kSealNonce;
  const size_t ctLen = blob.size() - kSealHeader - kSealNonce - kSealTag;
  Bytes out(ctLen);
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> c(EVP_CIPHER_CTX_new());
  int n = 0;
  uint8_t tag[kSealTag];
  // Copied because the control call takes a non-const pointer.
  std::copy(ct + ctLen, ct + ctLen + kSealTag, tag);
  bool ok = c && EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) == 1 &&
            EVP_DecryptUpdate(c.get(), nullptr, &n, blob.data(), int(kSealHeader)) == 1 &&
            (ctLen == 0 || EVP_DecryptUpdate(c.get(), out.data(), &n, ct, int(ctLen)) == 1) &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, int(kSealTag), tag) == 1;
  key->fill(0);
  // Only this step compares the tag. Until it succeeds, out holds unverified bytes, so they are
  // wiped below rather than returned.
  if (ok && EVP_DecryptFinal_ex(c.get(), out.data() + ctLen, &n) == 1) return out;
  ERR_clear_error();
  std::fill(out.begin(), out.end(), 0);
  return base::Fail(machine ? "the key was sealed on another computer, or it is damaged"
                            : "the key was sealed for another user or on another computer, or it is damaged");
}

base::Result<std::string> machineID() {
  // A file that can't be opened, or whose first line is blank, passes the search on to the next
  // path.
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path);
    if (!in) continue;
    std::string id;
    std::getline(in, id);
    while (!id.empty() && (id.back() == ' ' || id.back() == '\t' || id.back() == '\r')) id.pop_back();
    if (!id.empty()) return id;
  }
  return base::Fail("this computer has no machine id (/etc/machine-id)");
}

base::Result<Bytes> protect(const Bytes& data, bool machine) {
  auto id = machineID();
  if (!id) return base::Fail(id.error());
  // The user id is always passed along, but deriveKey uses it only in user scope.
  return seal(data, sealScope{machine, *id, static_cast<uint32_t>(::geteuid())});
}

base::Result<Bytes> unprotect(const Bytes& blob) {
  auto id = machineID();
  if (!id) return base::Fail(id.error());
  return unseal(blob, *id, static_cast<uint32_t>(::geteuid()));
}

}  // namespace identity
