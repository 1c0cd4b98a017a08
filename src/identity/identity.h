// The device identity: the id the cloud server gave this computer when it was linked, and the
// Ed25519 key it proves itself with. A Store keeps one identity in a small JSON file
// ("device.json") whose private key is protected for the current user or for the computer:
// DPAPI on Windows, a sealed box under a key derived from the machine id on Linux.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace identity {

using Bytes = std::vector<uint8_t>;

inline constexpr size_t kSeedSize = 32;
inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kPrivateKeySize = 64;  // seed followed by public key
inline constexpr size_t kSignatureSize = 64;

using PrivateKey = std::array<uint8_t, kPrivateKeySize>;
using PublicKey = std::array<uint8_t, kPublicKeySize>;
using Signature = std::array<uint8_t, kSignatureSize>;

struct Identity {
  std::string Server;    // server base URL as given at linking time
  std::string DeviceID;  // issued by the server on approval
  PrivateKey Key{};      // 32-byte seed, then the 32-byte public key

  PublicKey Public() const;
  // Pure Ed25519 (no pre-hashing) of message with Key.
  base::Result<Signature> Sign(std::string_view message) const;
};

// A fresh key pair from the system's cryptographic random source.
base::Result<PrivateKey> GenerateKey();
// The 64-byte private key of a 32-byte seed.
base::Result<PrivateKey> KeyFromSeed(const uint8_t* seed, size_t size);
// Verifies a pure Ed25519 signature (for tests and diagnostics).
bool Verify(const PublicKey& pub, std::string_view message, const Signature& sig);

// One identity file. No lock: one task at a time within a process; the write-then-rename
// keeps other processes from seeing a partial file.
class Store {
 public:
  Store() = default;
  // machine: protect the key for the computer instead of the current user.
  Store(std::string path, bool machine) : path_(std::move(path)), machine_(machine) {}

  const std::string& Path() const { return path_; }
  bool Machine() const { return machine_; }

  // Nothing and no error when there is no file (the device is not linked yet).
  base::Result<std::optional<Identity>> Load() const;
  // Writes the file through "<path>.tmp" and a rename, replacing any earlier one.
  base::Status Save(const Identity& id) const;
  // Removes the file; a missing file is no error.
  base::Status Delete() const;

 private:
  std::string path_;
  bool machine_ = false;
};

// The per-user store: device.json in the user's configuration folder ("%AppData%\Kestrelvane"
// on Windows, "$XDG_CONFIG_HOME/kestrelvane" on Linux). Fails only when that folder is unknown.
base::Result<Store> UserStore();

// The file's text for an identity whose key has been protected into blob (byte for byte what
// Save writes).
std::string fileText(const Identity& id, const Bytes& blob, bool machine);


// Protection of the key seed for this user or (machine) this computer, and its reverse.
// The scope is recorded in the blob; unprotect needs no flag.
base::Result<Bytes> protect(const Bytes& data, bool machine);
base::Result<Bytes> unprotect(const Bytes& blob);

// The fixed 25-byte text mixed into every protection. It must never change: blobs protected
// with one value cannot be unprotected with another.
inline constexpr std::string_view kEntropy = "Kestrelvane device key v1";
static_assert(kEntropy.size() == 25);

}  // namespace identity
