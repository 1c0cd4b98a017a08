// The Linux protection of the key seed: AES-256-GCM under a key derived with HKDF-SHA256 from
// the machine id, a fixed label and, for the user scope, the user id.
//
// Blob layout: 'K' 'S' version(1) scope(0 user, 1 machine) | nonce (12) | ciphertext | tag (16).
// The four header bytes are authenticated with the ciphertext.
#pragma once

#include <cstdint>
#include <string>

#include "identity/identity.h"

namespace identity {

struct sealScope {
  bool machine = false;
  std::string machineID;  // contents of /etc/machine-id, white space trimmed
  uint32_t uid = 0;       // only for the user scope
};

inline constexpr size_t kSealHeader = 4;
inline constexpr size_t kSealNonce = 12;
inline constexpr size_t kSealTag = 16;

base::Result<Bytes> seal(const Bytes& data, const sealScope& scope);
// Reads the scope from the blob; machineID and uid are the opener's own.
base::Result<Bytes> unseal(const Bytes& blob, const std::string& machineID, uint32_t uid);
// The machine id of this computer ("/etc/machine-id", else "/var/lib/dbus/machine-id").
base::Result<std::string> machineID();

}  // namespace identity
