// The identity file (device.json), read through the store as the agent reads it: the JSON, the
// protected key's Base64 and the sealed blob behind it.
#include <fstream>

#include "fuzz.h"
#include "identity/identity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz::TempFolder folder("identity");
  const std::string path = (folder.path / "device.json").string();
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto loaded = identity::Store(path, false).Load();
  if (loaded && *loaded) {
    // Only a key that is really this computer's opens; it must then sign.
    FUZZ_CHECK(!(*loaded)->DeviceID.empty());
    FUZZ_CHECK((*loaded)->Sign("x").has_value());
  }
  // The protected key alone, as the sealed blob.
  std::vector<uint8_t> blob(data, data + size);
  (void)identity::unprotect(blob);
  return 0;
}
