// DPAPI protection of the key seed.
#include <windows.h>
#include <dpapi.h>

#include "identity/identity.h"
#include "win/dll.h"

namespace identity {

namespace {

// The blob points straight at the constant text, so it must not be freed. The const_cast is there
// because DATA_BLOB has no const form; DPAPI only reads the entropy.
DATA_BLOB entropyBlob() {
  return DATA_BLOB{static_cast<DWORD>(kEntropy.size()),
                   reinterpret_cast<BYTE*>(const_cast<char*>(kEntropy.data()))};
}

// Call only after DPAPI has succeeded. It allocates the result with LocalAlloc, so the bytes are
// copied, wiped while the memory is still ours, and then released with LocalFree.
Bytes takeBlob(DATA_BLOB& out) {
  Bytes bytes(out.pbData, out.pbData + out.cbData);
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return bytes;
}

// An empty input is passed as a zero-length blob with a valid pointer (some implementations
// refuse a null one).
BYTE emptyByte = 0;

}  // namespace

base::Result<Bytes> protect(const Bytes& data, bool machine) {
  DATA_BLOB in{static_cast<DWORD>(data.size()), data.empty() ? &emptyByte : const_cast<BYTE*>(data.data())};
  DATA_BLOB entropy = entropyBlob();
  DATA_BLOB out{};
  // Without a user interface DPAPI fails instead of showing a prompt. The machine flag lets any
  // user of this computer unprotect the blob.
  const DWORD flags = CRYPTPROTECT_UI_FORBIDDEN | (machine ? CRYPTPROTECT_LOCAL_MACHINE : 0);
  if (!CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, flags, &out)) {
    return base::Fail(win::LastError().Wrap("CryptProtectData"));
  }
  return takeBlob(out);
}

base::Result<Bytes> unprotect(const Bytes& blob) {
  DATA_BLOB in{static_cast<DWORD>(blob.size()), blob.empty() ? &emptyByte : const_cast<BYTE*>(blob.data())};
  // Must be the same entropy as in protect, or DPAPI refuses the blob.
  DATA_BLOB entropy = entropyBlob();
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return base::Fail(win::LastError().Wrap("CryptUnprotectData"));
  }
  return takeBlob(out);
}

}  // namespace identity
