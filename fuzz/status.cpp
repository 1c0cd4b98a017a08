// The status file the tray reads: parsed, written again and read back to the same record.
#include "appbase/status.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto s = app::parseStatus(fuzz::text(data, size));
  if (!s) return 0;
  auto again = app::parseStatus(app::statusJSON(*s));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->Version == s->Version && again->State == s->State && again->Code == s->Code);
  FUZZ_CHECK(again->Device == s->Device && again->Detail == s->Detail && again->Web == s->Web);
  FUZZ_CHECK(again->CodeExpires.has_value() == s->CodeExpires.has_value());
  return 0;
}
