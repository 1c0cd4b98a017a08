/*
 * Keeps an identity as indented JSON in which only the key's seed is protected; server and device
 * id stay readable. Save checks the key pair, protects the seed, and passes the result through
 * fileText to the replacing write. Load goes the other way: parse, decode, unprotect, then rebuild
 * the full key from the seed, so the public half is never stored. A missing file is an empty
 * result, while a damaged one is an error.
 */
#include <cstring>

#include "base/json.h"
#include "identity/files.h"
#include "identity/identity.h"

#include "base/base64.h"

namespace identity {

std::string fileText(const Identity& id, const Bytes& blob, bool machine) {
  base::Json j;
  j["version"] = 1;
  j["server"] = id.Server;
  j["deviceId"] = id.DeviceID;
  j["protectedKey"] = base::Base64(blob);
  // Written only when true, so a user-scope file has no such member.
  if (machine) j["machine"] = true;
  return base::DumpIndented(j);
}

namespace {

// The fields Load reads. A present key of the wrong type is a parse error; a missing key
// leaves its zero value.
struct fileV1 {
  // Stays 0 when the file has no version, which Load then rejects as unsupported.
  int64_t version = 0;
  std::string server;
  std::string deviceId;
  std::string protectedKey;
};

base::Result<fileV1> parseFile(const std::string& text) {
  auto j = base::ParseJson(text);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return base::Fail("the file is not a JSON object");
  fileV1 f;
  // A null version counts as missing. 1.0 is a number but not an integer, so it is refused rather
  // than rounded.
  if (auto it = j->find("version"); it != j->end() && !it->is_null()) {
    if (!it->is_number()) return base::Fail("version is not a number");
    if (!it->is_number_integer()) return base::Fail("version is not an integer");
    f.version = it->get<int64_t>();
  }
  if (auto s = base::ReadMember(*j, "server", f.server); !s) return base::Fail(s.error());
  if (auto s = base::ReadMember(*j, "deviceId", f.deviceId); !s) return base::Fail(s.error());
  if (auto s = base::ReadMember(*j, "protectedKey", f.protectedKey); !s) return base::Fail(s.error());
  // Read only so that a wrong type is an error. The value is dropped, because unprotect learns the
  // scope from the blob.
  bool machine = false;
  if (auto s = base::ReadMember(*j, "machine", machine); !s) return base::Fail(s.error());
  return f;
}

}  // namespace

base::Result<std::optional<Identity>> Store::Load() const {
  auto text = readWholeFile(path_);
  if (!text) return base::Fail(text.error());
  if (!*text) return std::optional<Identity>();
  auto f = parseFile(**text);
  if (!f) return base::Fail(f.error().Wrap(base::Format("parse %s", path_.c_str())));
  if (f->version != 1 || f->deviceId.empty()) return base::Fail(base::Format("unsupported identity file %s", path_.c_str()));
  auto blob = base::DecodeBase64(f->protectedKey);
  if (!blob) return base::Fail(blob.error().Wrap("decode key"));
  auto seed = unprotect(*blob);
  if (!seed) return base::Fail(seed.error().Wrap("decrypt key"));
  if (seed->size() != kSeedSize) return base::Fail("decrypted key has the wrong size");
  auto key = KeyFromSeed(seed->data(), seed->size());
  // Wiped before the result is checked, so the failure path leaves no seed here either.
  std::fill(seed->begin(), seed->end(), 0);
  if (!key) return base::Fail(key.error());
  return std::optional<Identity>(Identity{f->server, f->deviceId, *key});
}

base::Status Store::Save(const Identity& id) const {
  // A key whose public half is not that of its seed would be registered under one key and
  // sign with another: refuse it rather than store a device that can never sign in.
  auto check = KeyFromSeed(id.Key.data(), kSeedSize);
  if (!check) return base::Fail(check.error());
  // The first 32 bytes are the same seed on both sides, so a difference can only lie in the public
  // half.
  if (std::memcmp(check->data(), id.Key.data(), kPrivateKeySize) != 0) {
    return base::Fail("the identity's public key does not belong to its private key");
  }
  if (auto s = makeParentDirs(path_); !s) return s;
  Bytes seed(id.Key.begin(), id.Key.begin() + kSeedSize);
  auto blob = protect(seed, machine_);
  std::fill(seed.begin(), seed.end(), 0);
  if (!blob) return base::Fail(blob.error().Wrap("encrypt key"));
  // The last step, so a failure in any check or in the protection leaves an earlier identity file
  // untouched.
  return writeFileReplacing(path_, fileText(id, *blob, machine_));
}

base::Status Store::Delete() const { return removeFile(path_); }

}  // namespace identity
