// The assembly of encoder output into H.264 access units, fed with random NAL streams. The input
// is cut into encoder outputs at "\xff\xff\xff"; an output that starts with "H:" is instead
// what the encoder gives as its sequence header from then on. Every unit handed on must carry a
// coded slice in its last output and hold everything held before it. (The NAL type scan follows
// the encoder's rules for well-formed output; random bytes may hide a start code from it.)
#include <algorithm>
#include <optional>

#include "encode/core.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<encode::Bytes> header;
  encode::Assembler a([&]() { return header; });
  std::vector<encode::Bytes> units;
  size_t in = 0, out = 0;
  for (auto part : fuzz::split(fuzz::text(data, size), "\xff\xff\xff")) {
    const auto* p = reinterpret_cast<const uint8_t*>(part.data());
    if (part.starts_with("H:")) {
      header = encode::Bytes(p + 2, p + part.size());
      if (part.size() == 2) header.reset();
      continue;
    }
    if (part.starts_with("F:")) {
      a.forgetHeader();
      continue;
    }
    const size_t pendingBefore = a.pendingBytes();
    const size_t before = units.size();
    auto st = a.collect({p, part.size()}, units);
    if (!st) {
      // Too much without a picture: what was held is dropped.
      FUZZ_CHECK(a.pendingBytes() == 0);
      in = out;
      continue;
    }
    in += part.size();
    if (units.size() > before) {
      FUZZ_CHECK(units.size() == before + 1);
      // The output with a picture closes the unit: held bytes (and a header) go in front of it.
      const auto& u = units.back();
      FUZZ_CHECK(encode::hasSlice(encode::NALTypes({p, part.size()})));
      FUZZ_CHECK(u.size() >= pendingBefore + part.size());
      FUZZ_CHECK(std::equal(p, p + part.size(), u.end() - static_cast<std::ptrdiff_t>(part.size())));
      FUZZ_CHECK(a.pendingBytes() == 0);
      out = in;
    }
    FUZZ_CHECK(a.pendingBytes() <= encode::Assembler::kMaxPending);
  }
  return 0;
}
