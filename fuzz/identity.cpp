// The identity file (device.json), read through the store as the agent reads it: the JSON, the
// protected key's Base64 and the sealed blob behind it.
#include <unistd.h>

#include <fstream>

#include "fuzz.h"
#include "identity/identity.h"

namespace {
const std::string& filePath() {
  static const std::string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/kv-fuzz-identity-XXXXXX";
    if (!mkdtemp(templ.data())) std::abort();
    return templ + "/device.json";
  }();
  return path;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream f(filePath(), std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto loaded = identity::Store(filePath(), false).Load();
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
